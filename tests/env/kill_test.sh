#!/usr/bin/env bash
# Kills scripts/testenv from outside while its command runs, as a CI time-out or `timeout` would:
# once with SIGKILL and once with SIGTERM, each sent to the top process alone. Everything inside
# must end with it (the buses, avahi-daemon, the keyring, PulseAudio and the command itself) and
# no run folder may stay behind, in the temporary folder or anywhere this side can see.
# Usage: kill_test.sh TESTENV [SIGNAL...] (KILL and TERM unless named).
set -u
testenv=$1; shift
signals=("$@"); [ ${#signals[@]} -gt 0 ] || signals=(KILL TERM)
. "$(dirname "$0")/procs.sh"

work=$(mktemp -d)
tops=()
namespaces=()
# Whatever a failed check leaves running was started here: end it by its id (a namespace ends
# with its PID 1), then the work folder.
cleanup() {
  local top ns init
  for top in "${tops[@]}"; do kill -KILL "$top" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do
    for init in $(init_of_run "$ns"); do kill -KILL "$init" 2>/dev/null; done
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# until_true SECONDS COMMAND...: polls COMMAND until it succeeds or SECONDS pass.
until_true() {
  local limit=$(($1 * 10)) n=0; shift
  until "$@"; do
    n=$((n+1)); [ $n -lt $limit ] || return 1
    sleep 0.1
  done
}
ended() { ! kill -0 "$1" 2>/dev/null; }
ns_empty() { [ -z "$(procs_of_run "$1")" ]; }

for sig in "${signals[@]}"; do
  tmp="$work/tmp-$sig"
  ready="$work/ready-$sig"
  mkdir "$tmp"
  # The command says where it runs once the environment is up, then waits as a long test would.
  TMPDIR="$tmp" "$testenv" sh -c \
    'echo "$(readlink /proc/self/ns/pid)@$(awk '"'"'{sub(/.*\) /, ""); print $20}'"'"' /proc/1/stat) $ZZ_TESTENV_RUN" > "$0.part" && mv "$0.part" "$0" && exec sleep 1000' \
    "$ready" </dev/null >"$work/out-$sig" 2>&1 &
  top=$!
  tops+=("$top")
  until_true 60 test -s "$ready" || fail "SIG$sig run: the environment did not come up: $(cat "$work/out-$sig")"
  read -r ns run < "$ready"
  namespaces+=("$ns")

  # All of it runs before the kill, so that its absence afterwards means something.
  inside=$(procs_of_run "$ns")
  for name in dbus-daemon avahi-daemon gnome-keyring-d pulseaudio sleep; do
    echo "$inside" | grep -qw -- "$name" || fail "SIG$sig run: no $name inside before the kill: $inside"
  done

  kill -"$sig" "$top"
  until_true 30 ended "$top" || fail "SIG$sig run: scripts/testenv still runs 30 s after SIG$sig"
  { wait "$top"; } 2>/dev/null
  until_true 30 ns_empty "$ns" || fail "SIG$sig run: left running after SIG$sig: $(procs_of_run "$ns" | tr '\n' ' ')"
  # Ended for good: the kernel may now give its number to another run's namespace, which the
  # clean-up must not touch.
  unset 'namespaces[-1]'

  left=$(ls -A "$tmp")
  [ -z "$left" ] || fail "SIG$sig run: left in its temporary folder: $left"
  [ ! -e "$run" ] || fail "SIG$sig run: run folder left behind: $run"
done
exit 0
