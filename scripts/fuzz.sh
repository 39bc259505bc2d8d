#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, ASan and UBSan in a build
# directory of their own, and runs each for a while from its corpus.
#
#   scripts/fuzz.sh [options] [TARGET...]     (default: every target)
#     -t SECONDS     run time of each target (default 30)
#     --build-only   build, run nothing
#     --no-build     run what an earlier --build-only built
#     --merge        minimise fuzz/corpus/TARGET with what the runs found
#     --build-dir D  the fuzz build (default build-fuzz, or $NODEHARBOR_FUZZ_BUILD_DIR)
#
# New inputs go to <build dir>/corpus/TARGET; fuzz/corpus/TARGET is only read
# (--merge rewrites it). A crash, a broken property, a leak or a hang stops
# the target with its input in <build dir>/artifacts/TARGET/ and fails.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds=30
build=1
run=1
merge=0
build_dir="${NODEHARBOR_FUZZ_BUILD_DIR:-$here/build-fuzz}"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;
    --merge) merge=1; shift ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
mapfile -t all < "$here/fuzz/targets.txt"
[ "${#targets[@]}" -gt 0 ] || targets=("${all[@]}")

# Longest input: enough for every real document form and quick to run.
# Inputs past the readers' own bounds (nesting past 64 levels, versions past
# 18 digits a number) are refused early, and those bounds have unit tests of
# their own.
max_len=4096

if [ "$build" -eq 1 ]; then
  command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ not installed (run scripts/setup.sh)" >&2; exit 1; }
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
  cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Fuzz \
    -DNODEHARBOR_FUZZ=ON -DNODEHARBOR_TESTS=OFF -DNODEHARBOR_BENCH=OFF >/dev/null
  names=()
  for t in "${targets[@]}"; do names+=("fuzz_$t"); done
  cmake --build "$build_dir" --target "${names[@]}"
fi
[ "$run" -eq 1 ] || exit 0

# No input may reach beyond this machine: in a network namespace of its own
# when one can be made, where only the loopback interface exists.
isolate=()
if unshare -n true 2>/dev/null; then
  isolate=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  isolate=(unshare -rn)
fi
# Files the readers write go to memory when it can hold them.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

status=0
for t in "${targets[@]}"; do
  exe="$build_dir/fuzz/fuzz_$t"
  [ -x "$exe" ] || { echo "fuzz.sh: $exe not built" >&2; exit 1; }
  seeds="$here/fuzz/corpus/$t"
  work="$build_dir/corpus/$t"
  artifacts="$build_dir/artifacts/$t"
  mkdir -p "$work" "$artifacts" "$seeds"
  dict=()
  [ -f "$here/fuzz/$t.dict" ] && dict=(-dict="$here/fuzz/$t.dict")
  echo "fuzz.sh: $t for ${seconds}s"
  if ! "${isolate[@]}" "$exe" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
      "$work" "$seeds"; then
    echo "fuzz.sh: $t failed; the input is in $artifacts/" >&2
    status=1
    continue
  fi
  if [ "$merge" -eq 1 ]; then
    merged="$build_dir/merged/$t"
    rm -rf "$merged"
    mkdir -p "$merged"
    # Edges alone, not their hit counts, decide what stays: a few hundred
    # inputs rather than thousands.
    "${isolate[@]}" "$exe" -merge=1 -use_counters=0 -max_len="$max_len" -timeout=10 "${dict[@]}" \
      "$merged" "$seeds" "$work"
    rm -rf "$seeds"
    mv "$merged" "$seeds"
    echo "fuzz.sh: fuzz/corpus/$t holds $(find "$seeds" -type f | wc -l) inputs"
  fi
done
exit "$status"
