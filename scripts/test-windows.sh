#!/usr/bin/env bash
# Builds the Windows edition (scripts/build-windows.sh) and runs its tests
# under wine on a virtual display: the Windows unit tests, then the program
# end to end (tests/e2e/windows.test.mjs). The wine prefix is private to the
# build folder, so the user's own ~/.wine is never touched.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${NODEHARBOR_WINDOWS_BUILD:-$here/build-windows}"
export NODEHARBOR_WINDOWS_BUILD="$build"
start=$(date +%s)

NODEHARBOR_WINDOWS_TARGETS="nodeharbor testcore windows_unit_tests" "$here/scripts/build-windows.sh"

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers: nothing is downloaded, no dialog waits.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine || command -v wine64)
export WINE="$wine"
export NODEHARBOR_VERSION
NODEHARBOR_VERSION="$(sed -n 's/^project(nodeharbor VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"

run_under_display() {
  set -e
  "$WINE" wineboot --init >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
  echo "windows: prefix ready after $(($(date +%s) - start)) s"
  status=0
  "$WINE" "$build/tests/windows_unit_tests.exe" --gtest_brief=1 || status=$?
  (cd "$here/tests/e2e" && node --test windows.test.mjs) || status=$?
  wineserver -k 2>/dev/null || true
  return $status
}
export -f run_under_display
export start build here
xvfb-run -a --server-args="-screen 0 1024x768x24" bash -c run_under_display
echo "windows: tests done after $(($(date +%s) - start)) s"
