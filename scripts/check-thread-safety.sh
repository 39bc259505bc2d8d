#!/usr/bin/env bash
# Clang's thread-safety analysis over every translation unit of src/: the
# lock rules written with the macros of src/util/mutex.h (GUARDED_BY,
# REQUIRES, ...) are checked by the compiler. Any diagnostic fails the check.
#
#   check-thread-safety.sh <source-dir> <build-dir>   analyse src/ (needs <build-dir>/compile_commands.json)
#   check-thread-safety.sh --self-test <source-dir>   prove the analysis bites: tests/thread_safety/
#                                                     violation.cpp must be reported on exactly its marked
#                                                     lines and clean.cpp not at all
set -euo pipefail

command -v clang++ >/dev/null || { echo "clang++ not installed (run scripts/setup.sh)" >&2; exit 1; }

# Only the analysis: the build's own warnings are g++'s business.
export ANALYSIS_FLAGS="-fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety"

# analyse <dir> <response-file>: prints the diagnostics of one translation unit;
# fails when there are any.
analyse() {
  local out
  out=$(cd "$1" && clang++ @"$2" $ANALYSIS_FLAGS 2>&1) || true
  [ -z "$out" ] || { printf '%s\n' "$out"; return 1; }
}
export -f analyse

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = --self-test ]; then
  root="$2"
  samples="$root/tests/thread_safety"
  echo "-std=c++20 -I$root/src $samples/clean.cpp" >"$work/clean.rsp"
  echo "-std=c++20 -I$root/src $samples/violation.cpp" >"$work/violation.rsp"
  if ! analyse "$root" "$work/clean.rsp"; then
    echo "self-test: clean.cpp was reported" >&2
    exit 1
  fi
  if out=$(analyse "$root" "$work/violation.rsp"); then
    echo "self-test: violation.cpp was not reported" >&2
    exit 1
  fi
  expected=$(grep -n '// expect: thread-safety' "$samples/violation.cpp" | cut -d: -f1 | sort -n | uniq)
  reported=$(printf '%s\n' "$out" | sed -n 's/^.*violation\.cpp:\([0-9]*\):[0-9]*: error: .*/\1/p' | sort -n | uniq)
  if [ -z "$expected" ] || [ "$expected" != "$reported" ]; then
    printf '%s\n' "$out"
    echo "self-test: reported lines [$(echo $reported)] differ from marked lines [$(echo $expected)]" >&2
    exit 1
  fi
  echo "self-test: $(echo "$expected" | wc -l) faults reported on their lines, clean sample quiet"
  exit 0
fi

root="$1"
build="$2"
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "$db missing: configure the build first" >&2; exit 1; }

# One response file per translation unit under src/.
"$(dirname "$0")/compile-units.py" "$db" "$root/src" --rsp "$work" >/dev/null

dir=$(cat "$work/directory")
count=$(find "$work" -name '*.rsp' | wc -l)
if find "$work" -name '*.rsp' -print0 | sort -z | xargs -0 -n1 -P2 bash -c 'analyse "$0" "$1"' "$dir"; then
  echo "thread-safety analysis: $count translation units, no diagnostics"
else
  echo "thread-safety analysis: diagnostics above" >&2
  exit 1
fi
