# Shell helpers of the environment's self-tests: what still lives in a PID namespace. They read
# /proc with one stat and shell built-ins: a process per entry is slow on a busy machine.

# procs_in_ns NS: "pid comm" of each process still living in the PID namespace NS (as
# /proc/PID/ns/pid names it, "pid:[INODE]"), PIDs as this side sees them.
procs_in_ns() {
  local ino=${1//[^0-9]/} i path pid comm
  stat -L -c '%i %n' /proc/[0-9]*/ns/pid 2>/dev/null | while read -r i path; do
    [ "$i" = "$ino" ] || continue
    pid=${path#/proc/}; pid=${pid%%/*}
    comm=""; read -r comm 2>/dev/null < "/proc/$pid/comm"
    echo "$pid $comm"
  done
  return 0
}

# init_of_ns NS: this side's PID of the namespace's PID 1 (nothing when it has ended); killing it
# ends every process of that namespace.
init_of_ns() {
  local pid comm key ids
  procs_in_ns "$1" | while read -r pid comm; do
    while read -r key ids; do
      [ "$key" = "NSpid:" ] && [ "${ids##*[[:space:]]}" = 1 ] && echo "$pid"
    done 2>/dev/null < "/proc/$pid/status"
  done
  return 0
}

# The kernel gives a freed PID namespace's number to the next namespace made, so a number alone
# may name another run's namespace by the time a test looks. A run is named instead by its
# namespace and the start of that namespace's first process, which a command inside says with
#   echo "$(readlink /proc/self/ns/pid)@$(awk '{sub(/.*\) /, ""); print $20}' /proc/1/stat)"

# start_ticks PID: when the process started, in clock ticks since boot (the same seen from any
# PID namespace).
start_ticks() {
  awk '{sub(/.*\) /, ""); print $20}' "/proc/$1/stat" 2>/dev/null
  return 0
}

# procs_of_run RUN: procs_in_ns for the run named NS@START, nothing when its namespace number
# now belongs to another run (whose first process started at another time).
procs_of_run() {
  local ns=${1%@*} start=${1#*@} left init
  left=$(procs_in_ns "$ns")
  [ -n "$left" ] || return 0
  init=$(init_of_ns "$ns")
  if [ -n "$init" ] && [ "$(start_ticks "$init")" != "$start" ]; then return 0; fi
  echo "$left"
}

# init_of_run RUN: init_of_ns for the run named NS@START, nothing when the number has moved on.
init_of_run() {
  local init
  init=$(init_of_ns "${1%@*}")
  [ -n "$init" ] && [ "$(start_ticks "$init")" = "${1#*@}" ] && echo "$init"
  return 0
}
