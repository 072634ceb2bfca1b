#!/usr/bin/env bash
# scripts/run and scripts/bootstrap on a machine without a network: a copy of the scripts in a
# folder of its own, with apt-get and npm that fail as they do offline, dpkg-query answering from a
# list of what is installed, and a build that makes a stand-in program instead of building. Starting
# an application needs none of the test peers; a step it does need that fails says which and why.
# Usage: run_offline_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tree=$work/tree
mkdir -p "$tree/tests/peers" "$work/bin"
cp -R "$source_dir/scripts" "$tree/scripts"
cp "$source_dir/tests/peers/package.json" "$tree/tests/peers/"
# The build makes the program it is asked for as a script that says it started, or fails as a
# compiler does, on its standard output.
cat >"$tree/scripts/build" <<'EOF'
#!/bin/sh
if [ -n "${ZZ_FAKE_BUILD_ERROR:-}" ]; then
  echo "FAILED: apps/zizarid/src/app/CMakeFiles/zizarid_app.dir/main.cpp.o"
  echo "$ZZ_FAKE_BUILD_ERROR"
  exit 1
fi
mkdir -p "$ZIZARID_BUILD_DIR/bin"
for target in "$@"; do
  printf '#!/bin/sh\necho "%s started: $*"\n' "$target" >"$ZIZARID_BUILD_DIR/bin/$target"
  chmod +x "$ZIZARID_BUILD_DIR/bin/$target"
done
EOF
chmod +x "$tree/scripts/build"

# Every package is installed but those listed in $ZZ_FAKE_MISSING (one a line).
# (Matched in the shell, not a grep a package: on a busy machine those hundreds of processes
# alone took most of the test's time.)
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
missing=$(cat "$ZZ_FAKE_MISSING" 2>/dev/null)
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  case "
$missing
" in
    *"
$p
"*) ;;
    *) echo "$p install ok installed" ;;
  esac
done
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" >&2
echo "E: Unable to locate package $(tail -n 1 "$ZZ_FAKE_MISSING")" >&2
exit 100
EOF
cat >"$work/bin/npm" <<'EOF'
#!/bin/sh
echo "npm ERR! code EAI_AGAIN" >&2
echo "npm ERR! request to https://registry.npmjs.org/castv2 failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org" >&2
exit 1
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" ZIZARID_BUILD_DIR="$work/build" ZZ_FAKE_MISSING="$work/missing"

# check NAME EXPECTED_STATUS MISSING BUILD_ERROR COMMAND... -- TEXT...: runs COMMAND with MISSING
# packages not installed; its exit status must be 0 (EXPECTED_STATUS ok) or not (failed), and
# its output must hold each TEXT.
check() {
  local name=$1 expected=$2 missing=$3 build_error=$4 status=0 output text before=$failures
  shift 4
  local command=()
  while [ "$1" != "--" ]; do command+=("$1"); shift; done
  shift
  printf '%s' "$missing" | tr ' ' '\n' >"$work/missing"
  rm -rf "$work/build"
  output=$(cd "$work" && ZZ_FAKE_BUILD_ERROR=$build_error "${command[@]}" 2>&1 </dev/null) || status=$?
  if [ "$expected" = ok ] && [ "$status" -ne 0 ]; then
    fail "$name: exit status $status"
  elif [ "$expected" = failed ] && [ "$status" -eq 0 ]; then
    fail "$name: succeeded"
  fi
  for text in "$@"; do
    grep -qF -- "$text" <<<"$output" || fail "$name: the output does not say \"$text\""
  done
  [ "$failures" -eq "$before" ] || printf '%s\n' "--- output of $name:" "$output" >&2
}

run=$tree/scripts/run
bootstrap=$tree/scripts/bootstrap
check "the sending application starts without its test peers" ok "" "" \
  "$run" --flag -- "zizarid started: --flag"
check "the receiving application starts without its test peers" ok "" "" \
  "$run" --receiver -- "davudov-ovuraruza started:"
check "a test peer's package missing does not stop the application" ok "shairport-sync" "" \
  "$run" -- "zizarid started:"
check "a library's package that cannot be installed stops it, with apt-get's reason" failed "libsodium-dev" "" \
  "$run" -- "installing the packages for building and running (libsodium-dev) failed" \
  "Temporary failure resolving"
check "a failed build stops it, with the compiler's reason" failed "" "main.cpp:1:1: error: expected ';'" \
  "$run" -- "building zizarid failed" "main.cpp:1:1: error: expected ';'"
check "the tests' installation stops at the test peers, with npm's reason" failed "" "" \
  "$bootstrap" -- "installing the npm test peers failed" "EAI_AGAIN"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "scripts/run goes on without the test peers and names the step that stops it"
