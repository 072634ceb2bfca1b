#!/bin/sh
# Installs the build into a folder of its own and checks the result as a distribution would, for
# each application: its files where the desktop looks, the desktop's own validators, the bus
# file's program, the tray's symbolic images, and the installed programs' libraries.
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
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

hicolor_dirs=$(sed -n 's/^Directories=//p' /usr/share/icons/hicolor/index.theme | tr ',' '\n')
[ -n "$hicolor_dirs" ] || fail "the hicolor theme's index lists no folders"

# The web engine's module is loaded, not linked, from the folder of the web view's library.
engine=$(find "$prefix" -name libplatform_webkit_engine.so | head -n 1)
if [ -z "$engine" ]; then
  fail "the web engine's module is not installed"
elif [ ! -f "$(dirname "$engine")/libplatform_webkit.so" ]; then
  fail "the web engine's module $engine is not beside the web view's library"
fi

# check_libraries BINARY [LIBRARY]: run from a folder outside the build, BINARY finds every
# library through its RPATH, none from the build folder, and not LIBRARY.
check_libraries() {
  binary=$1
  forbidden=${2:-}
  libraries=$(cd / && env -u LD_LIBRARY_PATH ldd "$binary") || fail "ldd $binary"
  if printf '%s\n' "$libraries" | grep -q "not found"; then
    fail "unresolved libraries of $binary:"
    printf '%s\n' "$libraries" | grep "not found" >&2
  fi
  if [ -n "$forbidden" ] && printf '%s\n' "$libraries" | grep -q "$forbidden"; then
    fail "$binary loads $forbidden"
  fi
  if printf '%s\n' "$libraries" | grep -qF "$build/"; then
    fail "$binary still loads libraries from the build folder"
  fi
}
check_libraries "$prefix/$libexecdir/zizarid/Relauncher"
[ -z "$engine" ] || check_libraries "$engine"

# The capture sink's watcher is started from the folder "deriviru" beside the capture library.
watcher=$(find "$prefix" -name CaptureSinkWatcher | head -n 1)
if [ -z "$watcher" ]; then
  fail "the capture sink's watcher is not installed"
elif [ ! -f "$(dirname "$watcher")/../libplatform_deriviru.so" ] || [ "$(basename "$(dirname "$watcher")")" != deriviru ]; then
  fail "the capture sink's watcher $watcher is not in the folder deriviru beside the capture library"
elif [ ! -x "$watcher" ]; then
  fail "the capture sink's watcher $watcher is not executable"
else
  check_libraries "$watcher"
fi

# check_application ID PROGRAM "TRAY_IMAGES" [LIBRARY]: the application's installed files, its
# tray's images (paths in the hicolor theme), and a library its program must not load.
check_application() {
  id=$1
  program="$prefix/$bindir/$2"
  tray_images=$3
  for f in "$bindir/$2" "$datadir/applications/$id.desktop" "$datadir/metainfo/$id.metainfo.xml" \
           "$datadir/dbus-1/services/$id.service" "$datadir/icons/hicolor/scalable/apps/$id.svg"; do
    [ -f "$prefix/$f" ] || fail "$f was not installed"
  done

  # The tray's images: in folders the hicolor theme lists (an icon anywhere else is never found by
  # its name), and symbolic as the desktops expect: one fill colour they can replace, no strokes
  # (GNOME repaints fills only; a stroke would keep its colour on any panel).
  for icon in $tray_images; do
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
  [ -x "$program" ] || fail "the installed program $program is not executable"
  # The status item looks for the relauncher here from the installed program.
  [ -x "$(dirname "$program")/../libexec/zizarid/Relauncher" ] || \
    fail "the relauncher is not at ../libexec/zizarid/Relauncher from $program"

  desktop-file-validate "$prefix/$datadir/applications/$id.desktop" || fail "desktop-file-validate $id.desktop"
  appstreamcli validate --no-net --pedantic "$prefix/$datadir/metainfo/$id.metainfo.xml" || \
    fail "appstreamcli validate $id.metainfo.xml"
  grep -q "<release version=\"[0-9][0-9.]*\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"" \
    "$prefix/$datadir/metainfo/$id.metainfo.xml" || fail "the metainfo of $id has no dated release"

  service="$prefix/$datadir/dbus-1/services/$id.service"
  grep -qx "Name=$id" "$service" || fail "the service file does not own $id"
  exec_path=$(sed -n 's/^Exec=//p' "$service" | cut -d' ' -f1)
  [ "$exec_path" = "$program" ] || fail "the service file of $id starts '$exec_path', not $program"
  [ -x "$exec_path" ] || fail "the service file's program '$exec_path' is not executable"

  check_libraries "$program" "${4:-}"
}

# The sender shares the DAAP table with the receiver through the vocabulary library; it does not
# carry the receiving side.
check_application com.rizudoza.Zizarid zizarid \
  "scalable/apps/com.rizudoza.Zizarid.StatusItem-symbolic.svg scalable/status/com.rizudoza.Zizarid.StatusItemTransmitting-symbolic.svg" \
  libfrmks_dezovurodarazar
check_application com.rizudoza.DezovurOdarazar davudov-ovuraruza \
  "scalable/apps/com.rizudoza.DezovurOdarazar.StatusItem-symbolic.svg"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed and checked in $prefix"
