#!/usr/bin/env bash
# How long from switching a shairport-sync speaker on (over D-Bus, a tone already playing into the
# system output) to the tone at the receiver's output. Run inside the test environment:
#   scripts/testenv bench/e2e/switch-on.sh [RUNS]
# Prints, per run, the seconds until Connect answered and until the tone came out, and the
# receiver's own latency for comparison (the same tone from PulseAudio's RAOP sender).
. "$(dirname "$0")/common.sh" switchon
runs=${1:-3}
# With ZZ_SWITCH_LEAD=S the signal starts with S seconds of silence and the tone's onset is the
# reference instead of the switch-on: that measures the steady delay from a sound played to the
# receiver's output, the same way for both senders.
lead=${ZZ_SWITCH_LEAD:-0}
tone "$work/tone.wav" 600 "$lead"

# The time (CLOCK_REALTIME, seconds) at which the first sample louder than dither arrives on stdin.
cat > "$work/first-sound.py" <<'PY'
import sys, time, struct
out = open(sys.argv[1], "w")
first = None
frames = 0
while True:
    block = sys.stdin.buffer.read1(4096)
    if not block:
        break
    if first is None:
        first = time.time()
        open(sys.argv[1] + ".output", "w").write("%.6f\n" % first)
    for (s,) in struct.iter_unpack("<h", block[: len(block) // 2 * 2]):
        frames += 1
        if abs(s) > 256:
            out.write("%.6f\n" % time.time()); out.close()
            open(sys.argv[1] + ".output", "a").write("%d samples before the sound\n" % frames)
            sys.stdin.buffer.read()  # drain until the receiver ends
            sys.exit(0)
PY

start_receiver() { # output file of first sound
  shairport_conf "$work/sp.conf" zzswitch 7301 9300 stdout "${ZZ_SHAIRPORT_VERBOSITY:-0}"
  rm -f "$1"
  shairport-sync -c "$work/sp.conf" -u 2> >(perl -MTime::HiRes=time -ne '$|=1; printf "%.3f %s", time, $_' > "$1.log") | python3 "$work/first-sound.py" "$1" &
  pids+=($!)
  published zzswitch
}
stop_receiver() { pkill -f "sp.conf" || true; sleep 0.5; }
wait_file() { for _ in $(seq 1 200); do [ -s "$1" ] && return 0; sleep 0.05; done; return 1; }


[ "$lead" != 0 ] || { paplay "$work/tone.wav" & pids+=($!); }
for ((r = 1; r <= runs; r++)); do
  start_receiver "$work/first.$r"
  XDG_CONFIG_HOME="$work/cfg$r" QT_QPA_PLATFORM=offscreen "$build/bin/zizarid" 2>&1 | perl -MTime::HiRes=time -ne '$|=1; printf "%.3f %s", time, $_' > "$work/zz$r.log" &
  log_copy="${ZZ_SWITCH_LOG:+$ZZ_SWITCH_LOG.$r}"
  for _ in $(seq 1 100); do busctl_ get-property $svc $root $app_if AllSpeakers >/dev/null 2>&1 && break; sleep 0.1; done
  sys=$(busctl_ get-property $svc $root $app_if SystemAudioSources | grep -o '/com/[^"]*' | head -1)
  busctl_ set-property $svc $root $app_if CurrentSource o "$sys"
  speaker=""
  for _ in $(seq 1 100); do
    for path in $(busctl_ get-property $svc $root $app_if AllSpeakers | grep -o '/com/[^"]*'); do
      busctl_ get-property $svc "$path" $spk_if Name | grep -q '"zzswitch"' && speaker=$path
    done
    [ -n "$speaker" ] && break; sleep 0.1
  done
  sleep "${ZZ_SWITCH_SOURCE_WAIT:-1}" # the source is capturing
  t0=$(date +%s.%N)
  if [ "$lead" != 0 ]; then paplay "$work/tone.wav" & player=$!; pids+=($player); fi
  busctl_ call $svc "$speaker" $spk_if Connect s "" >/dev/null
  t1=$(date +%s.%N)
  wait_file "$work/first.$r" || { echo "run $r: no sound"; pkill -f "$build/bin/zizarid"; stop_receiver; continue; }
  printf 'zizarid run %d: Connect answered after %.2f s, sound after %.2f s\n' "$r" "$(echo "$t1 - $t0" | bc)" "$(echo "$(cat "$work/first.$r") - $t0 - $lead" | bc)"
  [ "$lead" = 0 ] || kill "$player" 2>/dev/null || true
  pkill -f "$build/bin/zizarid" || true; sleep 0.3
  [ -z "$log_copy" ] || { cp "$work/zz$r.log" "$log_copy"; cp "$work/first.$r.log" "$log_copy.receiver"; }
  printf '  output began after %.2f s; %s\n' "$(echo "$(head -1 "$work/first.$r.output") - $t0" | bc)" "$(tail -1 "$work/first.$r.output")"
  stop_receiver
done
# The receiver's own latency: PulseAudio's RAOP sender, a tone started into it.
start_receiver "$work/first.pa"
m=$(pactl load-module module-raop-sink server=127.0.0.1:7301 sink_name=zzraop protocol=UDP encryption=RSA codec=ALAC)
sleep 1
t0=$(date +%s.%N)
paplay --device=zzraop "$work/tone.wav" & pids+=($!)
wait_file "$work/first.pa" && printf 'PulseAudio RAOP sender: sound after %.2f s from paplay\n' "$(echo "$(cat "$work/first.pa") - $t0 - $lead" | bc)"
pactl unload-module "$m" || true
printf '  output began after %.2f s; %s\n' "$(echo "$(head -1 "$work/first.pa.output") - $t0" | bc)" "$(tail -1 "$work/first.pa.output")"
