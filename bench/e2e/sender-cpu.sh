#!/usr/bin/env bash
# Side-by-side CPU of the sending program and of PulseAudio's RAOP sender, playing the same
# signal to N shairport-sync receivers. Run inside the test environment:
#   scripts/testenv bench/e2e/sender-cpu.sh [N...]        (default: 1 4)
# For each N it prints the CPU of
#   - zizarid (system output captured, N speakers switched on over D-Bus), split by thread name;
#   - the PulseAudio server with N module-raop-sink sinks, plus the paplay clients feeding them;
# as CPU-seconds (user+sys of each process, over a stretch of the same length), as ms per second
# of audio, and the ratio of ours to PulseAudio's CPU-seconds.
# Environment: ZZ_BENCH_SECONDS (default 20) of audio measured after ZZ_BENCH_SETTLE (default 5);
# ZZ_BENCH_ROUNDS (default 3) measures both sides that many times, taking turns, and prints each
# round's ratio and their median (the machine's own cost per wake-up moves from minute to minute,
# so one round of each side can land on different minutes). ZZ_BENCH_OURS_ONLY=1 measures only
# the sending program (PulseAudio's RAOP sink aborts at sixteen speakers) and prints the median of
# its rounds. A round in which PulseAudio's sound server aborted (its RAOP sink has assertions of
# its own that fire now and then) is said so, with the end of the server's log, and measured again
# on a fresh server, ZZ_BENCH_RETRIES times at most (default 3).
# ZZ_BENCH_CPUS (default 4,5; "none" to leave it) pins the measured processes, the receivers and
# the sound server to those cores, so that other work on a shared machine does not take turns
# with them; other programs pinned there disturb the figures.
# ZZ_BENCH_PERF=FILE records zizarid with perf for the measured stretch (FILE.N).
. "$(dirname "$0")/common.sh" sendercpu
seconds=${ZZ_BENCH_SECONDS:-20}
settle=${ZZ_BENCH_SETTLE:-5}
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(1 4)
rounds=${ZZ_BENCH_ROUNDS:-3}
retries=${ZZ_BENCH_RETRIES:-3}
cpus=${ZZ_BENCH_CPUS:-4,5}

# The sound server: the environment's, until one aborts and this script starts another.
server=${ZZ_TESTENV_PULSE_PID:-$(pgrep -x pulseaudio | head -1)}
server_log="$ZZ_TESTENV_RUN/log/pulseaudio.log"
restarts=0
alive() { local state; state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ "$state" != Z ]; }
pin() { [ "$cpus" = none ] || taskset -a -p -c "$cpus" "$1" >/dev/null; }
if [ "$cpus" != none ]; then
  taskset -p -c "$cpus" $$ >/dev/null # what this script starts from now on inherits it
  for p in "$server" $(pgrep -x avahi-daemon) $(pgrep -x dbus-daemon); do pin "$p"; done
  echo "pinned to cores $cpus: this script and all it starts (receivers, both senders, players), the sound server, avahi-daemon and the buses"
fi

peer_aborted() { # ROUND-TEXT: says that the sound server ended, with what its log says of it
  echo "  $1: PulseAudio's sound server aborted; the end of its log:"
  local said
  said=$(grep -i -E 'assert|abort|segfault|^E:' "$server_log" 2>/dev/null | tail -n 3) || said=$(tail -n 3 "$server_log" 2>/dev/null) || true
  printf '%s\n' "${said:-(nothing)}" | sed 's/^/    /'
}
restart_server() { # a fresh sound server on the environment's socket, with its two null sinks
  restarts=$((restarts + 1))
  server_log="$work/pulseaudio.$restarts.log"
  rm -f "${PULSE_SERVER#unix:}"
  pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=stderr \
    -L "module-native-protocol-unix auth-anonymous=1 socket=${PULSE_SERVER#unix:}" \
    -L "module-null-sink sink_name=$ZZ_TESTENV_SINK rate=44100 channels=2" \
    -L "module-null-sink sink_name=$ZZ_TESTENV_SINK2 rate=44100 channels=2" > "$server_log" 2>&1 &
  server=$!; pids+=($server)
  for _ in $(seq 1 150); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink "$ZZ_TESTENV_SINK"
  pin "$server"
}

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
  local status=0
  measure $zz "$server" $pl || status=1
  if ! alive $zz; then
    echo "zizarid ended during the measurement; the end of its log:" >&2
    tail -n 20 "$work/zz$n.log" >&2
    exit 1
  fi
  kill $zz; wait $zz 2>/dev/null || true
  kill $pl 2>/dev/null; wait $pl 2>/dev/null || true
  alive "$server" && [ $status -eq 0 ] # otherwise the sound server it captures from aborted
}
wait_jobs_of_busctl() { local j; for j in $(jobs -p); do case " ${pids[*]} " in *" $j "*) ;; *) wait "$j" || true;; esac; done; }

run_pulse() { # N; fails when the sound server aborted
  local n=$1 i m mods=() players=() status=0
  for ((i = 1; i <= n; i++)); do
    m=$(pactl load-module module-raop-sink server=127.0.0.1:$((7100 + i)) sink_name=zzraop$i protocol=UDP encryption=RSA codec=ALAC) || { status=1; break; }
    mods+=("$m")
  done
  if [ $status -eq 0 ]; then
    for ((i = 1; i <= n; i++)); do paplay --device=zzraop$i "$work/tone.wav" & players+=($!); pids+=($!); done
    sleep "$settle"
    echo "PulseAudio RAOP sink + paplay, $n speaker(s):"
    measure "$server" "${players[@]}" || status=1
  fi
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if alive "$server"; then
    for m in "${mods[@]}"; do pactl unload-module "$m" || true; done
  fi
  alive "$server" && [ $status -eq 0 ]
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
sp_pids=()
for n in "${counts[@]}"; do
  start_receivers "$n"
  ratios=() totals=()
  for ((round = 1; round <= rounds; round++)); do
    for ((attempt = 0; ; attempt++)); do
      ours="" theirs="" ok=1
      : > "$work/last_cpu"
      if run_ours "$n"; then ours=$(cat "$work/last_cpu"); ours_ms=$(cat "$work/last_total"); else ok=0; fi
      if [ $ok = 1 ] && [ -z "${ZZ_BENCH_OURS_ONLY:-}" ]; then
        sleep 2
        : > "$work/last_cpu"
        if run_pulse "$n"; then theirs=$(cat "$work/last_cpu"); theirs_ms=$(cat "$work/last_total"); else ok=0; fi
      fi
      [ $ok = 1 ] && break
      peer_aborted "$n speaker(s), round $round"
      if [ "$attempt" -ge "$retries" ]; then
        echo "  $n speaker(s), round $round: given up after $retries retries"
        ours="" theirs=""
        break
      fi
      # The receivers may still hold the sessions of the sender that went with the server.
      stop_receivers; restart_server; start_receivers "$n"
      echo "  $n speaker(s), round $round: measured again on a fresh sound server (retry $((attempt + 1)) of $retries)"
    done
    if [ -n "${ZZ_BENCH_OURS_ONLY:-}" ]; then
      [ -n "$ours" ] && totals+=("$ours_ms")
      continue
    fi
    if [ -n "$ours" ] && [ -n "$theirs" ] && [ "$(echo "$theirs > 0" | bc)" = 1 ]; then
      ratio=$(echo "$ours / $theirs" | bc -l)
      ratios+=("$ratio")
      printf '%d speaker(s), round %d: ours %.4f, PulseAudio'"'"'s %.4f CPU-seconds a second, ratio %.2f\n' \
        "$n" "$round" "$ours" "$theirs" "$ratio"
    else
      printf '%d speaker(s), round %d: ours %s, PulseAudio'"'"'s %s CPU-seconds a second; no ratio\n' "$n" "$round" "${ours:-nothing}" "${theirs:-nothing}"
    fi
  done
  if [ ${#ratios[@]} -gt 0 ]; then
    printf '%d speaker(s): ratios %s, median of %d rounds %.2f\n' "$n" "$(printf '%.2f ' "${ratios[@]}")" "${#ratios[@]}" "$(median "${ratios[@]}")"
  fi
  if [ ${#totals[@]} -gt 0 ]; then
    printf '%d speaker(s): ours %s ms per audio second, median %.1f\n' "$n" "${totals[*]}" "$(median "${totals[@]}")"
  fi
  stop_receivers
done
[ "$restarts" -eq 0 ] || echo "the sound server aborted and was started again $restarts time(s)"
