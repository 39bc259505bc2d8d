#!/usr/bin/env bash
# Parses (without linking) every source of the Windows program with mingw-w64:
# all of src/ but the POSIX platform layer. The third-party headers come from
# Debian's Linux packages, exposed alone (not the rest of /usr/include)
# through a directory of links; what differs for a Windows target gets its
# own copy. Usage: check-windows.sh <source root> <generated headers> [file
# under src/ ...] (by default every file).
set -euo pipefail
root="$1"
generated="$2"
shift 2
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
if [ -z "$cxx" ]; then echo "mingw-w64 g++ not installed (run scripts/setup.sh)" >&2; exit 1; fi

inc=$(mktemp -d); trap 'rm -rf "$inc"' EXIT
for d in tl nlohmann boost fmt yaml-cpp; do ln -s "/usr/include/$d" "$inc/$d"; done
for h in sqlite3.h archive.h archive_entry.h; do ln -s "/usr/include/$h" "$inc/$h"; done
# curl's headers pick their types from the compiler's own macros; Debian keeps
# them in the multiarch directory.
ln -s /usr/include/x86_64-linux-gnu/curl "$inc/curl"
# OpenSSL: the common headers, and the Linux build configuration with the word
# size of 64-bit Windows (long has 32 bits there).
mkdir "$inc/openssl"
ln -s /usr/include/openssl/*.h "$inc/openssl/"
ln -s /usr/include/x86_64-linux-gnu/openssl/opensslconf.h "$inc/openssl/"
sed -e 's/define SIXTY_FOUR_BIT_LONG$/define SIXTY_FOUR_BIT/' -e 's/undef SIXTY_FOUR_BIT$/undef SIXTY_FOUR_BIT_LONG/' \
  /usr/include/x86_64-linux-gnu/openssl/configuration.h >"$inc/openssl/configuration.h"

# As the Windows build compiles: wide-character API, static libraries.
flags=(-std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$root/src" -I"$generated" -isystem "$inc"
  -DUNICODE -D_UNICODE -DBOOST_ASIO_NO_DEPRECATED -DCURL_STATICLIB -DLIBARCHIVE_STATIC)

cd "$root"
if [ $# -gt 0 ]; then
  printf '%s\0' "$@"
else
  find src -name '*.cpp' ! -path 'src/platform/posix/*' -print0 | sort -z
fi | xargs -0 -n1 -P2 "$cxx" "${flags[@]}"
echo "parsed for Windows: ${*:-all of src/ but src/platform/posix/}"
