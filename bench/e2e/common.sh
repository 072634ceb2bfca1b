# What the side-by-side measurements share; sourced by the scripts beside it, inside the test
# environment. Sets `here`, `build`, `work` (a folder of this run, named after $1) and `pids`
# (killed at exit), and offers the helpers below.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="${ZIZARID_BUILD_DIR:-$here/build}"
[ -n "${ZZ_TESTENV_RUN:-}" ] || { echo "run me inside scripts/testenv" >&2; exit 2; }
work=$(mktemp -d "$ZZ_TESTENV_RUN/${1:-bench}.XXXXXX")
pids=()
# The program measured starts as after its first launch: the first-run tour would wait for a person.
export ZIZARID_SKIP_TOUR=1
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
    # A browse that resolves a record of a receiver just gone can wait for ever: bounded.
    [ "$(timeout 5 avahi-browse -rtp _raop._tcp 2>/dev/null | grep -c "^=;.*$1")" -ge "${2:-1}" ] && return 0
    sleep 0.1
  done
  echo "receivers matching $1 did not appear" >&2; return 1
}

# The sending program's bus interface.
busctl_() { busctl --user --timeout=60 "$@"; }
svc=com.rizudoza.Zizarid; root=/com/rizudoza/Zizarid/application
app_if=com.rizudoza.Zizarid.Application; spk_if=com.rizudoza.Zizarid.Speaker

# CPU of processes by thread, as ms per second of audio.
hz=$(getconf CLK_TCK)
ticks_of() { # total utime+stime ticks of a pid (all threads)
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}
threads_of() { # "name ticks" per thread
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    name=$(cat "$t/comm" 2>/dev/null || echo ?)
    sw=$(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null || echo 0)
    awk -v n="$name" -v sw="$sw" '{print n "\t" ($14 + $15) "\t" sw}' "$t/stat" 2>/dev/null || true
  done
}

measure() { # PIDS... -> CPU per thread over $seconds (ms per audio second), per process and in all
  # The total is each process's own user+sys (threads that ended meanwhile included) over the
  # same stretch, in CPU-seconds into $work/last_cpu and as ms per audio second into
  # $work/last_total; both stay empty, and this fails, when a process was gone by the end.
  local before="$work/before" after="$work/after" p tb t0 t1 ta gone="" cpu=0 end
  : > "$before"; : > "$after"; : > "$work/last_cpu"
  declare -A start=()
  # The threads are listed outside the stretch: that takes a while for a program of many threads.
  tb=$(date +%s.%N)
  for p in "$@"; do threads_of "$p" | sed "s/^/$p:/" >> "$before"; done
  t0=$(date +%s.%N)
  for p in "$@"; do start[$p]=$(ticks_of "$p"); done
  sleep "$seconds"
  for p in "$@"; do
    end=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null) || end=""
    if [ -z "$end" ]; then gone+=" $p"; else cpu=$((cpu + end - ${start[$p]})); fi
  done
  t1=$(date +%s.%N)
  for p in "$@"; do threads_of "$p" | sed "s/^/$p:/" >> "$after"; done
  ta=$(date +%s.%N)
  if [ -n "$gone" ]; then
    echo "  gone before the end of the measurement:$gone"
    : > "$work/last_total"
    return 1
  fi
  # Per second of the stretch as it really lasted (the sleep overruns on a loaded machine).
  awk -v c="$cpu" -v hz="$hz" -v w="$(echo "$t1 - $t0" | bc)" 'BEGIN {
    printf "  %.2f CPU-seconds (user+sys) over %.2f s\n", c / hz, w
    printf "%.4f\n", c / hz / w > "'"$work/last_cpu"'"; printf "%.1f\n", c * 1000 / hz / w > "'"$work/last_total"'" }'
  # Each thread was read somewhere within its listing: from the middle of one to that of the other.
  awk -F'\t' -v hz="$hz" -v s="$(echo "($t1 + $ta - $tb - $t0) / 2" | bc -l)" '
    NR == FNR { b[$1] += $2; bs[$1] += $3; next } { a[$1] += $2; as[$1] += $3 }
    END {
      for (k in a) { d = a[k] - b[k]; split(k, w, ":"); per[w[1]] += d; if (d > 0) split_[k] = d }
      for (p in per) printf "  process %s: %.1f ms per second (threads alive at both ends)\n", p, per[p] * 1000 / hz / s
      for (k in split_) printf "    %-28s %.1f ms/s, %d switches/s\n", k, split_[k] * 1000 / hz / s, (as[k] - bs[k]) / s }' "$before" "$after" | sort -k2 -t$'\t'
  printf '  total %s ms per audio second\n' "$(cat "$work/last_total")"
}
