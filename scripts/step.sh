# Sourced by the scripts that install and build: a step whose own output is kept out of the way
# while it works, but shown when it fails, with which step it was.

# step WHAT COMMAND...: runs COMMAND with its output held back. When it fails, says
# "<script>: WHAT failed", the command and the end of its output, and ends the script with the
# command's exit status.
step() {
  local what=$1 status=0 log
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/zizarid-step.XXXXXX")
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    {
      echo "$(basename "$0"): $what failed (exit status $status): $*"
      tail -n 30 "$log" | sed 's/^/  /'
    } >&2
    rm -f "$log"
    exit "$status"
  fi
  rm -f "$log"
}
