#!/usr/bin/env bash
# Side-by-side CPU and memory of our receiver engine (zz-test-receiver) and shairport-sync, each
# fed the same tone by its own PulseAudio RAOP sink (plain ALAC), on the sound server's output or
# on none. Run inside the test environment:
#   scripts/testenv bench/e2e/receiver-cpu.sh [device|null]     (default: both)
# ZZ_BENCH_SECONDS (20) of audio measured after ZZ_BENCH_SETTLE (5); ZZ_BENCH_PERF=FILE records
# our receiver with perf for the measured stretch.
. "$(dirname "$0")/common.sh" receivercpu
seconds=${ZZ_BENCH_SECONDS:-20}
settle=${ZZ_BENCH_SETTLE:-5}
outputs=("$@"); [ ${#outputs[@]} -gt 0 ] || outputs=(device null)
hz=$(getconf CLK_TCK)
tone "$work/tone.wav" $((seconds + settle + 20))

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ {print $2 / 1024}' "/proc/$1/status"; }

for output in "${outputs[@]}"; do
  if [ "$output" = device ]; then ours="device:$ZZ_TESTENV_SINK2"; backend=pa; else ours=null; backend=stdout; fi
  "$build/bin/zz-test-receiver" --name zzrx --port 7501 --output "$ours" > "$work/ours.log" 2>&1 &
  rx=$!; pids+=($rx)
  shairport_conf "$work/sp.conf" zzsp 7601 9600 "$backend"
  shairport-sync -c "$work/sp.conf" -u > /dev/null 2> "$work/sp.log" &
  sp=$!; pids+=($sp)
  published ";7501;"; published ";7601;"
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
