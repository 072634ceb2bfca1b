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
