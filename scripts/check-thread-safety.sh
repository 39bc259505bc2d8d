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

# One response file per translation unit under src/, with the build's flags
# minus output, warnings and options clang does not know.
python3 - "$root/src/" "$db" "$work" <<'PY'
import json, os, shlex, sys
src, db, out = sys.argv[1:4]
gcc_only = ("-fmax-errors=", "-fconcepts-diagnostics-depth=", "-fno-fat-lto-objects")
dirs = set()
n = 0
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if not path.startswith(src):
        continue
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a == "-c" or a == entry["file"] or a.startswith("-W") or a.startswith(gcc_only):
            pass
        else:
            kept.append(a)
    kept.append(path)
    dirs.add(entry["directory"])
    n += 1
    with open(os.path.join(out, "%04d.rsp" % n), "w") as f:
        f.write(" ".join(shlex.quote(a) for a in kept) + "\n")
if n == 0:
    sys.exit("no translation unit of " + src + " in " + db)
if len(dirs) != 1:
    sys.exit("translation units are built from several directories: " + ", ".join(sorted(dirs)))
with open(os.path.join(out, "directory"), "w") as f:
    f.write(dirs.pop())
PY

dir=$(cat "$work/directory")
count=$(find "$work" -name '*.rsp' | wc -l)
if find "$work" -name '*.rsp' -print0 | sort -z | xargs -0 -n1 -P2 bash -c 'analyse "$0" "$1"' "$dir"; then
  echo "thread-safety analysis: $count translation units, no diagnostics"
else
  echo "thread-safety analysis: diagnostics above" >&2
  exit 1
fi
