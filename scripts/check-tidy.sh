#!/usr/bin/env bash
# clang-tidy with the checked-in .clang-tidy over the translation units of
# src/ (from <build-dir>/compile_commands.json). Any finding fails.
#
#   check-tidy.sh <source-dir> <build-dir> [--all]
#
# The whole tree takes well over ten minutes on two shared cores, so when the
# branch has a merge base with origin/main (NODEHARBOR_TIDY_BASE names another
# ref) only the units touched since then are checked: changed or new .cpp
# files, and the units that include a changed header directly or through
# other headers of src/. Without a merge base, or with --all, the whole tree.
set -euo pipefail
root="$1"
build="$2"
mode="${3:-}"
command -v clang-tidy >/dev/null || { echo "clang-tidy not installed (run scripts/setup.sh)" >&2; exit 1; }
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "$db missing: configure the build first" >&2; exit 1; }

mapfile -t units < <("$(dirname "$0")/compile-units.py" "$db" "$root/src")

base=""
if [ "$mode" != --all ]; then
  base=$(git -C "$root" merge-base HEAD "${NODEHARBOR_TIDY_BASE:-origin/main}" 2>/dev/null || true)
fi
if [ -n "$base" ]; then
  changed=$( { git -C "$root" diff --name-only --diff-filter=d "$base" -- src
               git -C "$root" ls-files --others --exclude-standard -- src; } | sed 's|^src/||' | sort -u)
  # Headers changed, then those including them, until nothing is added.
  headers=$(grep -E '\.(h|inc)$' <<<"$changed" || true)
  while [ -n "$headers" ]; do
    more=$(grep -rlF --include='*.h' --include='*.inc' -f <(sed 's/.*/"&"/' <<<"$headers") "$root/src" \
             | sed "s|^$root/src/||" | sort -u || true)
    grown=$(sort -u <(echo "$headers") <(echo "$more") | sed '/^$/d')
    [ "$grown" = "$headers" ] && break
    headers="$grown"
  done
  selected=()
  for u in "${units[@]}"; do
    rel="${u#"$root/src/"}"
    if grep -qxF "$rel" <<<"$changed" ||
       { [ -n "$headers" ] && grep -qF -f <(sed 's/.*/"&"/' <<<"$headers") "$u"; }; then
      selected+=("$u")
    fi
  done
  echo "tidy: ${#selected[@]} of ${#units[@]} units touched since $(git -C "$root" rev-parse --short "$base")"
  [ "${#selected[@]}" -gt 0 ] || exit 0
  units=("${selected[@]}")
else
  echo "tidy: all ${#units[@]} units"
fi

# tidy_one <build-dir> <unit>: silent unless clang-tidy finds something. The
# build turns warnings into errors; clang's own warnings are not ours to check.
tidy_one() {
  local out
  out=$(clang-tidy -p "$1" --quiet --extra-arg=-Wno-error "$2" 2>&1) || { printf '%s\n' "$out"; return 1; }
}
export -f tidy_one
if printf '%s\0' "${units[@]}" | xargs -0 -n1 -P2 bash -c 'tidy_one "$0" "$1"' "$build"; then
  echo "tidy: no findings"
else
  echo "tidy: findings above" >&2
  exit 1
fi
