#!/usr/bin/env bash
# Builds the Windows edition (scripts/build-windows.sh) and runs its tests
# under wine on a virtual display: the Windows unit tests, then the program
# end to end (tests/e2e/windows.test.mjs). The wine prefix is private to the
# build folder, so the user's own ~/.wine is never touched.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${NODEHARBOR_WINDOWS_BUILD:-$here/build-windows}"
export NODEHARBOR_WINDOWS_BUILD="$build"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers: nothing is downloaded, no dialog waits.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINE="$(command -v wine || command -v wine64)"
export WINE

# The second half runs inside the virtual display (xvfb-run starts this
# script again with --under-display).
if [ "${1:-}" = --under-display ]; then
  # One wine session for all the tests, so that its shell (the taskbar the
  # tray's icon goes to) is up once and stays.
  mkdir -p "$WINEPREFIX"
  wineserver -p
  "$WINE" wineboot --init >/dev/null 2>&1 || true
  echo "windows: wine session ready"
  status=0
  "$WINE" "$build/tests/windows_unit_tests.exe" --gtest_brief=1 || status=$?
  (cd "$here/tests/e2e" && node --test windows.test.mjs) || status=$?
  wineserver -k 2>/dev/null || true
  exit "$status"
fi

start=$(date +%s)
NODEHARBOR_WINDOWS_TARGETS="nodeharbor testcore windows_unit_tests" "$here/scripts/build-windows.sh"
NODEHARBOR_VERSION="$(sed -n 's/^project(nodeharbor VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
export NODEHARBOR_VERSION
xvfb-run -a --server-args="-screen 0 1024x768x24" "$0" --under-display
echo "windows: tests done after $(($(date +%s) - start)) s"
