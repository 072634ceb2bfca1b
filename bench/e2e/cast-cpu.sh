#!/usr/bin/env bash
# CPU of the sending program playing the system output to one Cast speaker (the castv2 fixture of
# tests/peers, advertised as "_googlecast._tcp") beside one AirPlay speaker (shairport-sync), and
# to the AirPlay speaker alone, so that the difference is the Cast speaker's cost. Run inside the
# test environment:  scripts/testenv bench/e2e/cast-cpu.sh
# Prints ms of CPU per second of audio, per process and per thread (the fixture's node process
# stands for the receiver and is left out). Environment: ZZ_BENCH_SECONDS (default 20) measured
# after ZZ_BENCH_SETTLE (default 5).
. "$(dirname "$0")/common.sh" castcpu
seconds=${ZZ_BENCH_SECONDS:-20}
settle=${ZZ_BENCH_SETTLE:-5}
tone "$work/tone.wav" $((2 * (seconds + settle) + 30))

shairport_conf "$work/sp.conf" zzbair 7101 9040 stdout
shairport-sync -c "$work/sp.conf" -u > /dev/null 2> "$work/sp.log" &
pids+=($!)
published zzbair 1

# The Cast device: commands on a pipe kept open, its reports in a file.
mkfifo "$work/cast.in"
node "$here/tests/peers/cast_device.js" "$work" < "$work/cast.in" > "$work/cast.out" 2> "$work/cast.err" &
pids+=($!)
exec 3> "$work/cast.in"
for _ in $(seq 1 200); do grep -q '"port"' "$work/cast.out" 2>/dev/null && break; sleep 0.1; done
cast_port=$(grep -o '"port":[0-9]*' "$work/cast.out" | head -1 | cut -d: -f2)
avahi-publish -s zzbcast-1 _googlecast._tcp "$cast_port" fn=zzbcast md=Bench > /dev/null 2>&1 &
pids+=($!)

XDG_CONFIG_HOME="$work/cfg" QT_QPA_PLATFORM=offscreen "$build/bin/zizarid" > "$work/zz.log" 2>&1 &
zz=$!; pids+=($zz)
for _ in $(seq 1 100); do busctl_ get-property $svc $root $app_if AllSpeakers >/dev/null 2>&1 && break; sleep 0.2; done
sys=$(busctl_ get-property $svc $root $app_if SystemAudioSources | grep -o '/com/[^"]*' | head -1)
busctl_ set-property $svc $root $app_if CurrentSource o "$sys"
speaker() { # NAME -> object path
  local path
  for _ in $(seq 1 150); do
    for path in $(busctl_ get-property $svc $root $app_if AllSpeakers | grep -o '/com/[^"]*'); do
      busctl_ get-property $svc "$path" $spk_if Name | grep -q "\"$1\"" && { echo "$path"; return 0; }
    done
    sleep 0.2
  done
  echo "no speaker $1" >&2; return 1
}
air=$(speaker zzbair)
cast=$(speaker zzbcast)
paplay "$work/tone.wav" & pl=$!; pids+=($pl)
server=$(pgrep -x pulseaudio | head -1)

busctl_ call $svc "$air" $spk_if Connect s "" > /dev/null
sleep "$settle"
echo "zizarid, one AirPlay speaker:"
measure $zz "$server" $pl

busctl_ call $svc "$cast" $spk_if Connect s "" > /dev/null
sleep "$settle"
grep -q '"stream-open"' "$work/cast.out" || echo "  (the Cast receiver's stream did not open)"
echo "zizarid, one AirPlay speaker and one Cast speaker:"
measure $zz "$server" $pl
echo "  packets the Cast receiver took: $(grep -c '"first-audio"' "$work/cast.out") stream(s)"
