#!/usr/bin/env bash
# Side-by-side CPU of the sending program and of PulseAudio's RAOP sender, playing the same
# signal to N shairport-sync receivers. Run inside the test environment:
#   scripts/testenv bench/e2e/sender-cpu.sh [N...]        (default: 1 4 16)
# For each N it prints the CPU milliseconds per second of audio of
#   - zizarid (system output captured, N speakers switched on over D-Bus), split by thread name;
#   - the PulseAudio server with N module-raop-sink sinks, plus the paplay clients feeding them.
# Environment: ZZ_BENCH_SECONDS (default 20) of audio measured after ZZ_BENCH_SETTLE (default 5);
# ZZ_BENCH_ROUNDS (default 1) measures both sides that many times, taking turns, and prints each
# round's ratio and their median (the machine's own cost per wake-up moves from minute to minute,
# so one round of each side can land on different minutes). ZZ_BENCH_OURS_ONLY=1 measures only
# the sending program (PulseAudio's RAOP sink aborts at sixteen speakers) and prints the median of
# its rounds.
. "$(dirname "$0")/common.sh" sendercpu
seconds=${ZZ_BENCH_SECONDS:-20}
settle=${ZZ_BENCH_SETTLE:-5}
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(1 4 16)

# A signal long enough for every run: a 440 Hz tone at moderate level.
tone "$work/tone.wav" $((seconds + settle + 30))

start_receivers() { # N -> starts N shairport-sync, names zzb1..zzbN
  local n=$1 i
  for ((i = 1; i <= n; i++)); do
    local port=$((7100 + i)) base=$((9000 + 40 * i))
    shairport_conf "$work/sp$i.conf" "zzb$i" $port $base stdout
    shairport-sync -c "$work/sp$i.conf" -u > /dev/null 2> "$work/sp$i.log" &
    pids+=($!); sp_pids+=($!)
  done
  published zzb "$n"
}
stop_receivers() { for p in "${sp_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; sp_pids=(); }

run_ours() { # N
  local n=$1
  XDG_CONFIG_HOME="$work/cfg$n" QT_QPA_PLATFORM=offscreen "$build/bin/zizarid" > "$work/zz$n.log" 2>&1 &
  local zz=$!; pids+=($zz)
  for _ in $(seq 1 100); do busctl_ get-property $svc $root $app_if AllSpeakers >/dev/null 2>&1 && break; sleep 0.2; done
  local sys; sys=$(busctl_ get-property $svc $root $app_if SystemAudioSources | grep -o '/com/[^"]*' | head -1)
  busctl_ set-property $svc $root $app_if CurrentSource o "$sys"
  local want=$n got=0 path
  for _ in $(seq 1 150); do
    got=0
    for path in $(busctl_ get-property $svc $root $app_if AllSpeakers | grep -o '/com/[^"]*'); do
      busctl_ get-property $svc "$path" $spk_if Name | grep -q '"zzb' && got=$((got + 1))
    done
    [ $got -ge $want ] && break; sleep 0.2
  done
  paplay "$work/tone.wav" & local pl=$!; pids+=($pl)
  # The speakers' paths first, so that the time below is the program's, not this script's reads.
  local targets=()
  for path in $(busctl_ get-property $svc $root $app_if AllSpeakers | grep -o '/com/[^"]*'); do
    busctl_ get-property $svc "$path" $spk_if Name | grep -q '"zzb' && targets+=("$path")
  done
  local t0; t0=$(date +%s.%N)
  for path in "${targets[@]}"; do
    busctl_ call $svc "$path" $spk_if Connect s "" >/dev/null &
  done
  wait_jobs_of_busctl
  echo "  switch-on of $n speakers answered after $(echo "$(date +%s.%N) - $t0" | bc) s"
  sleep "$settle"
  echo "zizarid, $n speaker(s):"
  if [ -n "${ZZ_BENCH_PERF:-}" ]; then
    perf record -e cpu-clock -F 997 -g -o "$ZZ_BENCH_PERF.$n" -p $zz -- sleep "$seconds" >/dev/null 2>&1 &
    pids+=($!)
  fi
  local server; server=$(pgrep -x pulseaudio | head -1)
  measure $zz "$server" $pl
  kill $zz; wait $zz 2>/dev/null || true
  kill $pl 2>/dev/null; wait $pl 2>/dev/null || true
}
wait_jobs_of_busctl() { local j; for j in $(jobs -p); do case " ${pids[*]} " in *" $j "*) ;; *) wait "$j" || true;; esac; done; }

run_pulse() { # N
  local n=$1 i mods=() players=()
  for ((i = 1; i <= n; i++)); do
    mods+=($(pactl load-module module-raop-sink server=127.0.0.1:$((7100 + i)) sink_name=zzraop$i protocol=UDP encryption=RSA codec=ALAC))
  done
  for ((i = 1; i <= n; i++)); do paplay --device=zzraop$i "$work/tone.wav" & players+=($!); pids+=($!); done
  sleep "$settle"
  local server; server=$(pgrep -x pulseaudio | head -1)
  echo "PulseAudio RAOP sink + paplay, $n speaker(s):"
  measure "$server" "${players[@]}"
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for m in "${mods[@]}"; do pactl unload-module "$m" || true; done
}

rounds=${ZZ_BENCH_ROUNDS:-1}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
sp_pids=()
for n in "${counts[@]}"; do
  start_receivers "$n"
  ratios=() totals=()
  for ((round = 1; round <= rounds; round++)); do
    # Each side's total, or nothing when its run measured nothing (a server that aborted).
    : > "$work/last_total"; run_ours "$n"; ours=$(cat "$work/last_total")
    if [ -n "${ZZ_BENCH_OURS_ONLY:-}" ]; then
      [ -n "$ours" ] && totals+=("$ours")
      continue
    fi
    sleep 2
    : > "$work/last_total"; run_pulse "$n"; theirs=$(cat "$work/last_total")
    if [ -n "$ours" ] && [ "$(echo "${theirs:-0} > 0" | bc)" = 1 ]; then
      ratio=$(echo "$ours / $theirs" | bc -l)
      ratios+=("$ratio")
      printf '%d speaker(s), round %d: ours %.1f, PulseAudio'"'"'s %.1f ms per audio second, ratio %.2f\n' "$n" "$round" "$ours" "$theirs" "$ratio"
    else
      printf '%d speaker(s), round %d: ours %s, PulseAudio'"'"'s %s ms per audio second; no ratio\n' "$n" "$round" "${ours:-nothing}" "${theirs:-nothing}"
    fi
  done
  if [ "$rounds" -gt 1 ] && [ ${#ratios[@]} -gt 0 ]; then
    printf '%d speaker(s): median ratio of %d rounds %.2f\n' "$n" "$rounds" "$(median "${ratios[@]}")"
  fi
  if [ ${#totals[@]} -gt 0 ]; then
    printf '%d speaker(s): ours %s ms per audio second, median %.1f\n' "$n" "${totals[*]}" "$(median "${totals[@]}")"
  fi
  stop_receivers
done
