#!/usr/bin/env bash
# Side-by-side CPU and memory of our receiver engine (zz-test-receiver) and shairport-sync, each
# fed the same tone by its own PulseAudio RAOP sink (plain ALAC), on the sound server's output or
# on none. Run inside the test environment:
#   scripts/testenv bench/e2e/receiver-cpu.sh [device|null]     (default: both)
# ZZ_BENCH_RECEIVER=app measures the receiving application (davudov-ovuraruza) in the engine's
# place; it always plays on a device (the environment's second sink).
# ZZ_BENCH_SECONDS (20) of audio measured after ZZ_BENCH_SETTLE (5); ZZ_BENCH_PERF=FILE records
# our receiver with perf (ZZ_BENCH_PERF_FREQ samples a second, 997) for the measured stretch.
# Each program's CPU is also split by thread name: ms per audio second and wake-ups per second.
# ZZ_BENCH_MEMORY=1 also lists each program's resident memory by mapping (the ZZ_BENCH_MEMORY_ROWS
# largest, 12 unless set: MB resident and private dirty) at the end of the measured stretch.
. "$(dirname "$0")/common.sh" receivercpu
seconds=${ZZ_BENCH_SECONDS:-20}
settle=${ZZ_BENCH_SETTLE:-5}
receiver=${ZZ_BENCH_RECEIVER:-engine}
outputs=("$@"); [ ${#outputs[@]} -gt 0 ] || outputs=(device null)
[ "$receiver" = app ] && outputs=(device)
hz=$(getconf CLK_TCK)
tone "$work/tone.wav" $((seconds + settle + 20))

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ {print $2 / 1024}' "/proc/$1/status"; }
# threads PID: each thread's id, name, nanoseconds on a CPU and times it was switched in so far.
threads() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' < "$t/comm" 2>/dev/null)" "$(cut -d' ' -f1,3 "$t/schedstat" 2>/dev/null)"
  done
}
# split LABEL BEFORE AFTER: CPU per audio second by thread name, from two `threads` snapshots.
split() {
  awk -v label="$1" -v seconds="$seconds" 'FNR == NR { before[$1] = $3; switches[$1] = $4; next }
    { spent[$2] += $3 - before[$1]; woken[$2] += $4 - switches[$1] }
    END { printf "  %s by thread (ms, wake-ups a second):", label
          for (n in spent) if (spent[n] > 0) printf " %s %.2f %.0f;", n, spent[n] / 1e6 / seconds, woken[n] / seconds
          print "" }' \
    "$2" "$3"
}

for output in "${outputs[@]}"; do
  if [ "$output" = device ]; then ours="device:$ZZ_TESTENV_SINK2"; backend=pa; else ours=null; backend=stdout; fi
  if [ "$receiver" = app ]; then
    # Its settings: the name, full volume and the second sink, in a preferences file of this run.
    mkdir -p "$work/config"
    cat > "$work/config/com.rizudoza.DezovurOdarazar.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>serverName</key><string>zzrx</string>
<key>playbackVolume</key><real>1.0</real>
<key>playbackDeviceArchive</key><dict><key>uid</key><string>$ZZ_TESTENV_SINK2</string><key>isInput</key><false/></dict>
</dict></plist>
PLIST
    XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$build/bin/davudov-ovuraruza" > "$work/ours.log" 2>&1 &
    rx=$!; pids+=($rx)
    published '\\064zzrx;'
    port=$(avahi-browse -rtp _raop._tcp 2>/dev/null | awk -F';' '$1 == "=" && $4 ~ /\\064zzrx$/ { print $9; exit }')
  else
    "$build/bin/zz-test-receiver" --name zzrx --port 7501 --output "$ours" > "$work/ours.log" 2>&1 &
    rx=$!; pids+=($rx)
    port=7501
  fi
  shairport_conf "$work/sp.conf" zzsp 7601 9600 "$backend"
  shairport-sync -c "$work/sp.conf" -u > /dev/null 2> "$work/sp.log" &
  sp=$!; pids+=($sp)
  published ";$port;"; published ";7601;"
  m1=$(pactl load-module module-raop-sink server=127.0.0.1:$port sink_name=zzrx_sink protocol=UDP encryption=none codec=ALAC)
  m2=$(pactl load-module module-raop-sink server=127.0.0.1:7601 sink_name=zzsp_sink protocol=UDP encryption=none codec=ALAC)
  paplay --device=zzrx_sink "$work/tone.wav" & p1=$!; pids+=($p1)
  paplay --device=zzsp_sink "$work/tone.wav" & p2=$!; pids+=($p2)
  sleep "$settle"
  if [ -n "${ZZ_BENCH_PERF:-}" ]; then
    perf record -e cpu-clock -F "${ZZ_BENCH_PERF_FREQ:-997}" -g -o "$ZZ_BENCH_PERF.$output" -p $rx -- sleep "$seconds" >/dev/null 2>&1 & pids+=($!)
  fi
  threads $rx > "$work/ours.0"; threads $sp > "$work/sp.0"
  a0=$(ticks $rx); b0=$(ticks $sp)
  sleep "$seconds"
  a1=$(ticks $rx); b1=$(ticks $sp)
  threads $rx > "$work/ours.1"; threads $sp > "$work/sp.1"
  printf '%s output (%s): ours %.1f ms per audio second, RSS %.1f MB; shairport-sync %.1f ms per audio second, RSS %.1f MB\n' "$output" "$receiver" \
    "$(echo "($a1 - $a0) * 1000 / $hz / $seconds" | bc -l)" "$(rss $rx)" \
    "$(echo "($b1 - $b0) * 1000 / $hz / $seconds" | bc -l)" "$(rss $sp)"
  split ours "$work/ours.0" "$work/ours.1"; split shairport-sync "$work/sp.0" "$work/sp.1"
  if [ -n "${ZZ_BENCH_MEMORY:-}" ]; then
    for p in "ours $rx" "shairport-sync $sp"; do
      set -- $p
      echo "  $1 resident by mapping (MB resident, private dirty):"
      awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? "[anonymous]" : $6; sub(".*/", "", name) }
        /^Rss:/ { rss[name] += $2 } /^Private_Dirty:/ { dirty[name] += $2 }
        END { for (n in rss) printf "%.2f %.2f %s\n", rss[n] / 1024, dirty[n] / 1024, n }' "/proc/$2/smaps" \
        | sort -rn | head -n "${ZZ_BENCH_MEMORY_ROWS:-12}" | sed 's/^/    /'
    done
  fi
  [ -n "${ZZ_BENCH_DEBUG:-}" ] && { tail -n 20 "$work/sp.log"; tail -n 20 "$work/ours.log"; }
  kill $p1 $p2 2>/dev/null || true; wait $p1 $p2 2>/dev/null || true
  pactl unload-module "$m1" || true; pactl unload-module "$m2" || true
  kill $rx $sp 2>/dev/null || true; wait $rx $sp 2>/dev/null || true
  sleep 1
done
