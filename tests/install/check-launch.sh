#!/bin/sh
# Installs the build into a folder of its own and starts each application's installed program the
# two ways a desktop does: the session bus activating its bus name from the installed service
# file, and the installed launcher (.desktop) opened as a file manager or a menu opens it. Runs
# inside scripts/testenv (a sound server to capture from and play on, a private session bus made
# here).
# Usage: check-launch.sh CMAKE BUILD_DIR BINDIR DATADIR (the last two relative to the prefix).
set -eu
cmake=$1
build=$2
bindir=$3
datadir=$4
[ -n "${ZZ_TESTENV_RUN:-}" ] || { echo "FAIL: run this inside scripts/testenv" >&2; exit 1; }
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zizarid-launch.XXXXXX")
bus_pid=""
cleanup() {
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# A session bus of our own that knows only the installed service file. What it starts inherits
# this environment: a private configuration folder, no display.
mkdir -p "$prefix/bus" "$prefix/config"
cat >"$prefix/bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$prefix/bus</listen>
  <servicedir>$prefix/$datadir/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export XDG_CONFIG_HOME="$prefix/config" QT_QPA_PLATFORM=offscreen
export XDG_DATA_DIRS="$prefix/$datadir:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
# The launcher names the program as a desktop finds it: on the PATH, as the prefix's bin folder is
# when the prefix is /usr.
export PATH="$prefix/$bindir:$PATH"
unset DISPLAY WAYLAND_DISPLAY
dbus-daemon --config-file="$prefix/bus/session.conf" --fork --print-address=3 --print-pid=4 \
  3>"$prefix/bus/address" 4>"$prefix/bus/pid"
bus_pid=$(cat "$prefix/bus/pid")
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$prefix/bus/address")
export DBUS_SESSION_BUS_ADDRESS

# The process that owns the bus name, or nothing.
owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$id" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
# Waits until the installed program owns the bus name; ends it with SIGTERM (it saves and quits).
expect_started_and_stop() {
  how=$1
  pid=""
  for _ in $(seq 1 100); do
    pid=$(owner)
    [ -n "$pid" ] && break
    sleep 0.2
  done
  if [ -z "$pid" ]; then
    fail "$how: nothing owns $id"
    return
  fi
  exe=$(readlink "/proc/$pid/exe" || true)
  [ "$exe" = "$(readlink -f "$program")" ] || fail "$how: $id is owned by '$exe', not the installed program"
  kill -TERM "$pid"
  for _ in $(seq 1 75); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$how: the program did not quit on SIGTERM"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  for _ in $(seq 1 50); do
    [ -z "$(owner)" ] && break
    sleep 0.2
  done
}

# check_application ID PROGRAM OBJECT INTERFACE PROPERTY: started both ways, the application
# owns its bus name; a script's first question (PROPERTY of OBJECT) is what activates it.
check_application() {
  id=$1
  program="$prefix/$bindir/$2"
  # 1. A client asks for the bus name: the bus starts the program from the service file.
  answer=$(gdbus call --session --timeout 60 --dest "$id" --object-path "$3" \
    --method org.freedesktop.DBus.Properties.Get "$4" "$5" 2>&1) || \
    fail "$id, D-Bus activation: the call was not answered: $answer"
  expect_started_and_stop "$id, D-Bus activation"

  # 2. The launcher, opened as a desktop opens it.
  gio launch "$prefix/$datadir/applications/$id.desktop" || fail "gio launch of $id's installed launcher failed"
  expect_started_and_stop "$id, the launcher"
}

check_application com.rizudoza.Zizarid zizarid /com/rizudoza/Zizarid/application \
  com.rizudoza.Zizarid.Application AllSpeakers
check_application com.rizudoza.DezovurOdarazar davudov-ovuraruza /com/rizudoza/DezovurOdarazar/application \
  com.rizudoza.DezovurOdarazar.Application isConnected

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "both applications started over D-Bus and from their launchers in $prefix"
