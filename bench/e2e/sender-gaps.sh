#!/usr/bin/env bash
# Gaps in what two shairport-sync receivers play from the sending program while the cores it runs
# on are busy with ordinary work. Run inside the test environment:
#   scripts/testenv bench/e2e/sender-gaps.sh [SECONDS]          (default 90)
# The system output plays a signal that counts its own frames (left: the frame number's low 16
# bits, right: the next 16), so every break in what a receiver plays is found and measured: a run
# of silence inside the signal (a gap), frames left out (a skip) or played twice (a repeat), with
# the place in the signal and the receiver's output time at which it happened. The player's own
# stream is recorded in the sound server beside them: a break it shows too came from the player
# or the sound server (starved by the same load), not from the sending program, which passes on
# what it captures. Prints every break of 2 ms or more per receiver, and the intervals between
# the program's own.
# Environment: ZZ_GAPS_CPUS (default 4,5; "none" to leave it) pins this script, the receivers, the
# program, the sound server and the load to those cores; ZZ_GAPS_LOAD (default 4) busy loops at
# normal priority run there beside them (0: none); ZZ_GAPS_RECEIVERS (default 2) receivers, 0 to
# play to the environment's own sink with no program and no receiver (what the load alone does
# to the player); ZZ_GAPS_PLAYER_MS (default 20) the player's buffer in milliseconds, as a
# low-latency player (a call, a game) asks; ZZ_GAPS_VERBOSITY (default 1) of the receivers' logs; ZZ_GAPS_KEEP=DIR keeps
# the recordings and logs there.
# Exits 1 when a receiver played a break of the program's own (not in the player's stream) of
# 20 ms or more, or nothing of the signal.
. "$(dirname "$0")/common.sh" sendergaps
seconds=${1:-90}
cpus=${ZZ_GAPS_CPUS:-4,5}
load=${ZZ_GAPS_LOAD:-4}
receivers=${ZZ_GAPS_RECEIVERS:-2}
player_latency=${ZZ_GAPS_PLAYER_MS:-20}

if [ "$cpus" != none ]; then
  taskset -p -c "$cpus" $$ >/dev/null
  for p in ${ZZ_TESTENV_PULSE_PID:-} $(pgrep -x avahi-daemon) $(pgrep -x dbus-daemon); do taskset -a -p -c "$cpus" "$p" >/dev/null; done
  echo "pinned to cores $cpus, with $load busy loops there; the player asks for $player_latency ms"
fi

# The counting signal, after 1.5 s of silence and with 3 s after it.
python3 - "$work/signal.raw" "$seconds" <<'PY'
import struct, sys
rate = 44100
with open(sys.argv[1], "wb") as out:
    out.write(bytes(4 * int(1.5 * rate)))
    frames = int(float(sys.argv[2]) * rate)
    block = bytearray()
    for n in range(1, frames + 1):  # frame 0 would read as silence
        block += struct.pack("<HH", n & 0xFFFF, (n >> 16) & 0xFFFF)
        if len(block) >= 1 << 20:
            out.write(block); block = bytearray()
    out.write(block)
    out.write(bytes(4 * 3 * rate))
PY

if [ "$receivers" -gt 0 ]; then
  for ((i = 1; i <= receivers; i++)); do
    shairport_conf "$work/sp$i.conf" "zzgap$i" $((7400 + i)) $((9400 + 40 * i)) stdout "${ZZ_GAPS_VERBOSITY:-1}"
    shairport-sync -c "$work/sp$i.conf" -u > "$work/out$i.raw" 2> "$work/sp$i.log" &
    pids+=($!)
  done
  published zzgap "$receivers"

  XDG_CONFIG_HOME="$work/cfg" QT_QPA_PLATFORM=offscreen "$build/bin/zizarid" > "$work/zz.log" 2>&1 &
  zz=$!; pids+=($zz)
  for _ in $(seq 1 100); do busctl_ get-property $svc $root $app_if AllSpeakers >/dev/null 2>&1 && break; sleep 0.2; done
  sys=$(busctl_ get-property $svc $root $app_if SystemAudioSources | grep -o '/com/[^"]*' | head -1)
  busctl_ set-property $svc $root $app_if CurrentSource o "$sys"
  targets=()
  for _ in $(seq 1 150); do
    targets=()
    for path in $(busctl_ get-property $svc $root $app_if AllSpeakers | grep -o '/com/[^"]*'); do
      busctl_ get-property $svc "$path" $spk_if Name | grep -q '"zzgap' && targets+=("$path")
    done
    [ ${#targets[@]} -ge "$receivers" ] && break; sleep 0.2
  done
  for path in "${targets[@]}"; do busctl_ call $svc "$path" $spk_if Connect s "" >/dev/null; done
  sleep 2

fi

loops=()
for ((i = 0; i < load; i++)); do sh -c 'while :; do :; done' & loops+=($!); pids+=($!); done
pacat --playback --raw --format=s16le --rate=44100 --channels=2 --latency-msec="$player_latency" "$work/signal.raw" &
player=$!; pids+=($player)
# The player's own stream as the sound server mixes it (wherever the program routes the output).
input=""
for _ in $(seq 1 100); do
  input=$(pactl list sink-inputs | awk -v pid="$player" '/^Sink Input #/ { n = substr($3, 2) } $0 ~ "application.process.id = \"" pid "\"" { print n }')
  [ -n "$input" ] && break; sleep 0.05
done
[ -n "$input" ] || { echo "the player's stream did not appear" >&2; exit 2; }
parec --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 --monitor-stream="$input" > "$work/monitor.raw" 2> "$work/parec.log" &
rec=$!; pids+=($rec)
wait $player || true
sleep 4
for p in "${loops[@]}" $rec; do kill "$p" 2>/dev/null || true; done

cat > "$work/breaks.py" <<'PY'
# Breaks in recordings of the counting signal: the monitor's (what the sound server played, before
# the sending program) and each receiver's. A receiver's break that the monitor shows at the same
# place in the signal came from the player or the sound server, not from the sending program.
import array, sys
rate = 44100

def breaks(path):
    values = array.array("H")
    with open(path, "rb") as f:
        values.frombytes(f.read())
    if len(values) % 2:
        values.pop()
    frames = len(values) // 2
    quiet = lambda i: values[2 * i] in (0, 1, 0xFFFF) and values[2 * i + 1] in (0, 1, 0xFFFF)
    number = lambda i: values[2 * i] | (values[2 * i + 1] << 16)
    i = 0
    while i < frames and (quiet(i) or number(i) > 1 << 24):  # the lead-in's dithered silence
        i += 1
    if i == frames:
        return None
    found, last, start = [], number(i), i
    i += 1
    while i < frames:
        if quiet(i):
            j = i
            while j < frames and quiet(j):
                j += 1
            if j == frames:
                break  # the silence after the signal
            found.append((i - start, last, "gap", j - i))
            i = j
            continue
        n = number(i)
        if n != last + 1:
            found.append((i - start, last, "skip" if n > last else "repeat", abs(n - last - 1)))
        last = n
        i += 1
    return found, last

source = breaks(sys.argv[1])
source_at = [b[1] for b in source[0]] if source else []
if source:
    big = [1000.0 * b[3] / rate for b in source[0] if 1000.0 * b[3] / rate >= 2.0]
    print("the player's stream in the sound server: %d breaks, %d of 2 ms or more, the longest %.1f ms" % (
        len(source_at), len(big), max(big, default=0.0)))
else:
    print("the player's stream in the sound server: nothing of the signal")
worst_own = 0.0
for path in sys.argv[2:]:
    result = breaks(path)
    print("receiver %s:" % path.rsplit("/", 1)[-1])
    if result is None:
        print("  played nothing of the signal")
        worst_own = float("inf")
        continue
    found, last = result
    own = []
    for played, at, kind, length in found:
        ms = 1000.0 * length / rate
        theirs = any(abs(at - s) <= rate // 10 for s in source_at)
        if ms >= 2.0:
            print("  at signal %7.3f s (output %7.3f s): %-6s of %6.1f ms%s" % (at / rate, played / rate, kind, ms,
                  " (in the monitor too)" if theirs else ""))
        if not theirs:
            own.append((at, ms))
            worst_own = max(worst_own, ms)
    big = [a for a, ms in own if ms >= 2.0]
    print("  %d breaks, %d not in the monitor (%d of 2 ms or more, the longest %.1f ms); signal played up to frame %d" % (
        len(found), len(own), len(big), max([ms for _, ms in own], default=0.0), last))
    if len(big) > 1:
        print("  intervals (s): " + " ".join("%.1f" % ((b - a) / rate) for a, b in zip(big, big[1:])))
sys.exit(1 if worst_own >= 20.0 else 0)
PY
status=0
outs=(); for ((i = 1; i <= receivers; i++)); do outs+=("$work/out$i.raw"); done
python3 "$work/breaks.py" "$work/monitor.raw" "${outs[@]}" || status=1
if [ -n "${ZZ_GAPS_KEEP:-}" ]; then
  mkdir -p "$ZZ_GAPS_KEEP"
  cp "$work"/*.raw "$work"/*.log "$ZZ_GAPS_KEEP/" 2>/dev/null || true
fi
exit $status
