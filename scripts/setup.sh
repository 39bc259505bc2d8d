#!/usr/bin/env bash
# Installs the Debian packages nodeharbor needs (only those missing), then
# configures and builds. Idempotent: a second run installs nothing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libarchive-dev libfmt-dev libexpected-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  # Windows edition: its libraries are built from Debian's source packages
  # (apt-get source unpacks with dpkg-source; SQLite's amalgamation is
  # generated with tclsh, OpenSSL configured with perl), tested under wine.
  dpkg-dev tcl perl wine wine64 xvfb xauth
  clang clang-format clang-tidy python3
  libclang-rt-14-dev  # libFuzzer and the sanitizers' runtimes (scripts/fuzz.sh)
  nodejs npm curl
  openssl  # signs the release index (scripts/make-release.sh) and the tests' keys
  chromium fonts-noto-cjk
  systemd shellcheck
  sslscan  # the HTTPS remote listener's TLS profile, seen from outside
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs may come from another source than Debian; a working binary is enough.
    if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser-test driver, pinned by tests/e2e/package-lock.json. The tests use
# Debian's chromium: Playwright must never fetch a browser of its own.
e2e="$here/tests/e2e"
# npm ci runs again when any package the lock file names directly (the
# driver, the OpenAPI validator) is missing or of another version.
if ! node -e '
  const [dir] = process.argv.slice(1);
  const lock = require(dir + "/package-lock.json").packages;
  for (const name of Object.keys(lock[""].devDependencies || {})) {
    const have = require(dir + "/node_modules/" + name + "/package.json").version;
    if (have !== lock["node_modules/" + name].version) process.exit(1);
  }' "$e2e" 2>/dev/null; then
  (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

build_type="${NODEHARBOR_BUILD_TYPE:-RelWithDebInfo}"
build_dir="${NODEHARBOR_BUILD_DIR:-$here/build}"
extra=()
[ -n "${NODEHARBOR_SANITIZE:-}" ] && extra+=(-DNODEHARBOR_SANITIZE=ON)
# Warnings fail the build only where asked (the test command); a plain build
# keeps whatever the build directory was configured with.
[ -n "${NODEHARBOR_WERROR:-}" ] && extra+=(-DNODEHARBOR_WERROR="$NODEHARBOR_WERROR")
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${extra[@]}" >/dev/null
cmake --build "$build_dir"
