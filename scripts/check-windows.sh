#!/usr/bin/env bash
# Compiles (without linking) the Windows platform layer with mingw-w64.
set -euo pipefail
root="$1"
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
if [ -z "$cxx" ]; then echo "mingw-w64 g++ not installed (run scripts/setup.sh)" >&2; exit 1; fi
shopt -s nullglob
files=("$root"/src/platform/windows/*.cpp)
[ ${#files[@]} -gt 0 ] || { echo "no Windows sources"; exit 0; }
# The platform-neutral part of the layer is built on Windows too.
files+=("$root"/src/platform/*.cpp)
# Header-only libraries from Debian, without the rest of /usr/include.
inc=$(mktemp -d); trap 'rm -rf "$inc"' EXIT
ln -s /usr/include/tl "$inc/tl"; ln -s /usr/include/nlohmann "$inc/nlohmann"
for f in "${files[@]}"; do
  echo "compiling $f"
  "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$root/src" -isystem "$inc" -DUNICODE -D_UNICODE "$f"
done
