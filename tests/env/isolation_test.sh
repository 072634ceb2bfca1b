#!/usr/bin/env bash
# Runs scripts/testenv twice from inside a running environment and checks that the side that
# started it is untouched: the running avahi-daemon's /run/avahi-daemon files are the same and it
# still answers, no process is left behind, no run folder remains, the X servers' folders are
# not shared, and the exit status passes through. Also runs where no environment exists around it (then it checks the host's files).
set -u
testenv=$1
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/procs.sh"

snapshot_run() {
  if [ -d /run/avahi-daemon ]; then
    # Its own entries and the folder itself; not '..' (/run), which other programs change.
    ls -la --time-style=full-iso /run/avahi-daemon | sed 1d | grep -v ' \.\.$'
    stat -c '%i %s %Y' /run/avahi-daemon/* 2>/dev/null
    cat /run/avahi-daemon/pid 2>/dev/null
  else
    echo "absent"
  fi
}

before_run=$(snapshot_run)
namespaces=()
rundirs=()

for i in 1 2; do
  out=$("$testenv" sh -c 'test -S /run/avahi-daemon/socket && cat /run/avahi-daemon/pid && echo "$ZZ_TESTENV_RUN" && echo "$(readlink /proc/self/ns/pid)@$(awk '"'"'{sub(/.*\) /, ""); print $20}'"'"' /proc/1/stat)"') \
    || fail "run $i did not start"
  inner_pid=$(echo "$out" | head -n1)
  [ -n "$inner_pid" ] || fail "run $i had no avahi-daemon of its own"
  rundirs+=("$(echo "$out" | sed -n 2p)")
  namespaces+=("$(echo "$out" | tail -n1)")
done

"$testenv" sh -c 'exit 7'; [ $? -eq 7 ] || fail "the command's exit status was not passed through"

# The X servers' folders are the environment's own: two environments' servers on one display
# number must not meet in them (their sockets, their compiled keymaps).
for d in /tmp/.X11-unix /var/lib/xkb; do
  probe="$d/zz-isolation-probe.$$"
  "$testenv" sh -c "touch '$probe'" || fail "could not write $probe inside"
  if [ -e "$probe" ]; then
    rm -f "$probe"
    fail "$d is shared with the environment that started it"
  fi
done

after_run=$(snapshot_run)
[ "$before_run" = "$after_run" ] || fail "/run/avahi-daemon changed:
$before_run
---
$after_run"
for ns in "${namespaces[@]}"; do
  left=$(procs_of_run "$ns")
  [ -z "$left" ] || fail "processes left behind in $ns: $left"
done
for d in "${rundirs[@]}"; do
  [ -n "$d" ] || fail "a run did not say its run folder"
  [ ! -e "$d" ] || fail "run folder left behind: $d"
done

if [ -S /run/avahi-daemon/socket ]; then
  avahi-browse -atp >/dev/null 2>&1 || fail "the surrounding avahi-daemon no longer answers"
fi
exit 0
