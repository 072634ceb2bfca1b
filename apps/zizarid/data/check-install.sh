#!/bin/sh
# Installs the build into a folder of its own and checks the result as a distribution would.
# Usage: check-install.sh CMAKE BUILD_DIR BINDIR LIBEXECDIR DATADIR (the last three relative to
# the prefix, as the install rules chose them).
set -eu
cmake=$1
build=$2
bindir=$3
libexecdir=$4
datadir=$5
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zizarid-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
id=com.rizudoza.Zizarid
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

program="$prefix/$bindir/zizarid"

for f in "$bindir/zizarid" "$libexecdir/zizarid/Relauncher" "$datadir/applications/$id.desktop" \
         "$datadir/metainfo/$id.metainfo.xml" "$datadir/dbus-1/services/$id.service" \
         "$datadir/icons/hicolor/scalable/apps/$id.svg"; do
  [ -f "$prefix/$f" ] || fail "$f was not installed"
done

# The tray's images: in folders the hicolor theme lists (an icon anywhere else is never found by
# its name), and symbolic as the desktops expect: one fill colour they can replace, no strokes
# (GNOME repaints fills only; a stroke would keep its colour on any panel).
hicolor_dirs=$(sed -n 's/^Directories=//p' /usr/share/icons/hicolor/index.theme | tr ',' '\n')
[ -n "$hicolor_dirs" ] || fail "the hicolor theme's index lists no folders"
for icon in "scalable/apps/$id.StatusItem-symbolic.svg" "scalable/status/$id.StatusItemTransmitting-symbolic.svg"; do
  file="$prefix/$datadir/icons/hicolor/$icon"
  if [ ! -f "$file" ]; then
    fail "$icon was not installed"
    continue
  fi
  printf '%s\n' "$hicolor_dirs" | grep -qx "$(dirname "$icon")" || \
    fail "$icon is in a folder the hicolor theme does not list"
  grep -q 'id="current-color-scheme"' "$file" && grep -q 'fill="currentColor"' "$file" || \
    fail "$icon does not take the desktop's colour (current-color-scheme style, fill currentColor)"
  ! grep -Eq 'stroke(-[a-z]+)?[[:space:]]*(="|:)' "$file" || fail "$icon has strokes, which desktops do not recolour"
done
[ -x "$program" ] || fail "the installed program is not executable"
# The status item looks for the relauncher here from the installed program.
[ -x "$(dirname "$program")/../libexec/zizarid/Relauncher" ] || \
  fail "the relauncher is not at ../libexec/zizarid/Relauncher from the program"

desktop-file-validate "$prefix/$datadir/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$prefix/$datadir/metainfo/$id.metainfo.xml" || \
  fail "appstreamcli validate"
grep -q "<release version=\"[0-9][0-9.]*\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"" \
  "$prefix/$datadir/metainfo/$id.metainfo.xml" || fail "the metainfo has no dated release"

service="$prefix/$datadir/dbus-1/services/$id.service"
grep -qx "Name=$id" "$service" || fail "the service file does not own $id"
exec_path=$(sed -n 's/^Exec=//p' "$service" | cut -d' ' -f1)
[ "$exec_path" = "$program" ] || fail "the service file starts '$exec_path', not $program"
[ -x "$exec_path" ] || fail "the service file's program '$exec_path' is not executable"

# The web engine's module is loaded, not linked, from the folder of the web view's library.
engine=$(find "$prefix" -name libplatform_webkit_engine.so | head -n 1)
if [ -z "$engine" ]; then
  fail "the web engine's module is not installed"
elif [ ! -f "$(dirname "$engine")/libplatform_webkit.so" ]; then
  fail "the web engine's module $engine is not beside the web view's library"
fi

# The capture sink's watcher is started from the folder "deriviru" beside the capture library.
watcher=$(find "$prefix" -name CaptureSinkWatcher | head -n 1)
if [ -z "$watcher" ]; then
  fail "the capture sink's watcher is not installed"
elif [ ! -f "$(dirname "$watcher")/../libplatform_deriviru.so" ] || [ "$(basename "$(dirname "$watcher")")" != deriviru ]; then
  fail "the capture sink's watcher $watcher is not in the folder deriviru beside the capture library"
elif [ ! -x "$watcher" ]; then
  fail "the capture sink's watcher $watcher is not executable"
fi

# Run from a folder outside the build, the program must find every library through its RPATH.
for binary in "$program" "$prefix/$libexecdir/zizarid/Relauncher" ${engine:+"$engine"} ${watcher:+"$watcher"}; do
  libraries=$(cd / && env -u LD_LIBRARY_PATH ldd "$binary") || fail "ldd $binary"
  if printf '%s\n' "$libraries" | grep -q "not found"; then
    fail "unresolved libraries of $binary:"
    printf '%s\n' "$libraries" | grep "not found" >&2
  fi
  # The sender shares the DAAP table with the receiver through the vocabulary library; it does
  # not carry the receiving side.
  if [ "$binary" = "$program" ] && printf '%s\n' "$libraries" | grep -q "libfrmks_dezovurodarazar"; then
    fail "the sending program loads the receiver's library"
  fi
  if printf '%s\n' "$libraries" | grep -qF "$build/"; then
    fail "$binary still loads libraries from the build folder"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed and checked in $prefix"
