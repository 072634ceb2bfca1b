#!/usr/bin/env bash
# Side-by-side CPU and memory of our receiver engine (zz-test-receiver) and shairport-sync, each
# fed the same tone by its own PulseAudio RAOP sink (plain ALAC), on the sound server's output or
# on none. Run inside the test environment:
#   scripts/testenv bench/e2e/receiver-cpu.sh [device|null]     (default: both)
# ZZ_BENCH_SECONDS (20) of audio measured after ZZ_BENCH_SETTLE (5); ZZ_BENCH_PERF=FILE records
# our receiver with perf for the measured stretch.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build="${ZIZARID_BUILD_DIR:-$here/build}"
[ -n "${ZZ_TESTENV_RUN:-}" ] || { echo "run me inside scripts/testenv" >&2; exit 2; }
seconds=${ZZ_BENCH_SECONDS:-20}
settle=${ZZ_BENCH_SETTLE:-5}
outputs=("$@"); [ ${#outputs[@]} -gt 0 ] || outputs=(device null)
work=$(mktemp -d "$ZZ_TESTENV_RUN/rxbench.XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
hz=$(getconf CLK_TCK)
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth $((seconds + settle + 20)) sine 440 vol 0.3

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ {print $2 / 1024}' "/proc/$1/status"; }
wait_port() { for _ in $(seq 1 100); do avahi-browse -rtp _raop._tcp 2>/dev/null | grep -q "^=;.*;$1;" && return 0; sleep 0.1; done; return 1; }

for output in "${outputs[@]}"; do
  if [ "$output" = device ]; then ours="device:$ZZ_TESTENV_SINK2"; backend='output_backend = "pa";'; else ours=null; backend='output_backend = "stdout";'; fi
  "$build/bin/zz-test-receiver" --name zzrx --port 7501 --output "$ours" > "$work/ours.log" 2>&1 &
  rx=$!; pids+=($rx)
  cat > "$work/sp.conf" <<CONF
general = { name = "zzsp"; port = 7601; udp_port_base = 9600; udp_port_range = 20; $backend mdns_backend = "avahi"; ignore_volume_control = "yes"; dbus_service_bus = "session"; mpris_service_bus = "session"; };
pa = { sink = "$ZZ_TESTENV_SINK2"; };
CONF
  shairport-sync -c "$work/sp.conf" -u > /dev/null 2> "$work/sp.log" &
  sp=$!; pids+=($sp)
  wait_port 7501; wait_port 7601
  m1=$(pactl load-module module-raop-sink server=127.0.0.1:7501 sink_name=zzrx_sink protocol=UDP encryption=none codec=ALAC)
  m2=$(pactl load-module module-raop-sink server=127.0.0.1:7601 sink_name=zzsp_sink protocol=UDP encryption=none codec=ALAC)
  paplay --device=zzrx_sink "$work/tone.wav" & p1=$!; pids+=($p1)
  paplay --device=zzsp_sink "$work/tone.wav" & p2=$!; pids+=($p2)
  sleep "$settle"
  if [ -n "${ZZ_BENCH_PERF:-}" ]; then
    perf record -e cpu-clock -F 997 -g -o "$ZZ_BENCH_PERF.$output" -p $rx -- sleep "$seconds" >/dev/null 2>&1 & pids+=($!)
  fi
  a0=$(ticks $rx); b0=$(ticks $sp)
  sleep "$seconds"
  a1=$(ticks $rx); b1=$(ticks $sp)
  printf '%s output: ours %.1f ms per audio second, RSS %.1f MB; shairport-sync %.1f ms per audio second, RSS %.1f MB\n' "$output" \
    "$(echo "($a1 - $a0) * 1000 / $hz / $seconds" | bc -l)" "$(rss $rx)" \
    "$(echo "($b1 - $b0) * 1000 / $hz / $seconds" | bc -l)" "$(rss $sp)"
  kill $p1 $p2 2>/dev/null || true; wait $p1 $p2 2>/dev/null || true
  pactl unload-module "$m1" || true; pactl unload-module "$m2" || true
  kill $rx $sp 2>/dev/null || true; wait $rx $sp 2>/dev/null || true
  sleep 1
done
