# What the side-by-side measurements share; sourced by the scripts beside it, inside the test
# environment. Sets `here`, `build`, `work` (a folder of this run, named after $1) and `pids`
# (killed at exit), and offers the helpers below.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="${ZIZARID_BUILD_DIR:-$here/build}"
[ -n "${ZZ_TESTENV_RUN:-}" ] || { echo "run me inside scripts/testenv" >&2; exit 2; }
work=$(mktemp -d "$ZZ_TESTENV_RUN/${1:-bench}.XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# tone FILE SECONDS [LEAD]: a 440 Hz stereo tone at a moderate level, after LEAD s of silence.
tone() { sox -n -r 44100 -c 2 -b 16 "$1" synth "$2" sine 440 vol 0.3 pad "${3:-0}" 0; }

# shairport_conf FILE NAME PORT UDP_BASE BACKEND [VERBOSITY]: a receiver on loopback whose
# output goes to BACKEND ("stdout" or "pa", the latter on the environment's second sink).
shairport_conf() {
  cat > "$1" <<CONF
general = { name = "$2"; port = $3; udp_port_base = $4; udp_port_range = 20; output_backend = "$5"; mdns_backend = "avahi"; ignore_volume_control = "yes"; dbus_service_bus = "session"; mpris_service_bus = "session"; };
sessioncontrol = { session_timeout = 20; };
pa = { sink = "${ZZ_TESTENV_SINK2:-}"; };
diagnostics = { log_output_to = "stderr"; log_verbosity = ${6:-0}; };
CONF
}

# published PATTERN [COUNT]: waits (10 s at most) until COUNT receivers whose record matches
# PATTERN are resolved.
published() {
  for _ in $(seq 1 100); do
    [ "$(avahi-browse -rtp _raop._tcp 2>/dev/null | grep -c "^=;.*$1")" -ge "${2:-1}" ] && return 0
    sleep 0.1
  done
  echo "receivers matching $1 did not appear" >&2; return 1
}

# The sending program's bus interface.
busctl_() { busctl --user --timeout=60 "$@"; }
svc=com.rizudoza.Zizarid; root=/com/rizudoza/Zizarid/application
app_if=com.rizudoza.Zizarid.Application; spk_if=com.rizudoza.Zizarid.Speaker
