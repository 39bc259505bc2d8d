#!/usr/bin/env bash
# Fails when a C++ file of src/ tests/ bench/ tools/ fuzz/ differs from what
# clang-format makes of it with the checked-in .clang-format. Fix with
#   clang-format -i <file>
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
command -v clang-format >/dev/null || { echo "clang-format not installed (run scripts/setup.sh)" >&2; exit 1; }
cd "$root"
mapfile -d '' files < <(find src tests bench tools fuzz -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print0 2>/dev/null | sort -z)
[ "${#files[@]}" -gt 0 ] || { echo "no C++ files under $root" >&2; exit 1; }
if clang-format --style=file --dry-run --Werror "${files[@]}"; then
  echo "format: ${#files[@]} files as clang-format writes them"
else
  echo "format: the files above differ from clang-format's output" >&2
  exit 1
fi
