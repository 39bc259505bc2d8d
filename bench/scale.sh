#!/usr/bin/env bash
# nodeharbor at scale, in one table: private memory and RSS of the running
# program with 0, 1,000 and 10,000 idle VLESS/ws/TLS nodes, and after a soak
# of 50 subscription refreshes that each replace 5,000 node records; GET /api/state and /api/traffic with 1,000 nodes on
# one keep-alive connection beside a static answer of the state document's
# size from the same HTTP server code; import, merge, export and
# settings-file rates at 1,000 and 10,000 nodes (in-process, medians).
#
# usage: bench/scale.sh [build-dir] [seconds per latency run] [soak cycles] [all|soak]
# With "soak" only the soak runs (its memory shown after each quarter of the
# cycles, to tell a plateau from growth).
# Needs the build with -DNODEHARBOR_BENCH=ON (bench/scale_rates, bench/http_load).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
secs="${2:-5}"
cycles="${3:-50}"
parts="${4:-all}"
program="$build/nodeharbor"
rates="$build/bench/scale_rates"
load="$build/bench/http_load"
for f in "$program" "$rates" "$load"; do
  [ -x "$f" ] || { echo "missing $f: configure with -DNODEHARBOR_BENCH=ON and build" >&2; exit 1; }
done

root="$(mktemp -d /tmp/nh-scale-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the program on <dir>; sets NH (pid) and PANEL (port).
start() {
  PANEL=$(free_port)
  # Every outside service on loopback: the program never leaves the machine.
  NODEHARBOR_HEALTH_URLS="http://127.0.0.1:1/generate_204" NODEHARBOR_GITHUB_API="http://127.0.0.1:1" \
    NODEHARBOR_RELEASE_BASE="http://127.0.0.1:1" "$program" -dir "$1" -panel "$PANEL" -no-open \
    >"$1/out.log" 2>&1 &
  NH=$!
  pids+=("$NH")
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:$PANEL/" >/dev/null 2>&1 && break; sleep 0.1; done
  sleep "${SETTLE_SECONDS:-2}"
}
stop() {
  kill "$NH" 2>/dev/null || true
  wait "$NH" 2>/dev/null || true
}
# "private dirty / private clean / RSS", MiB, of the running program. The
# dirty pages are its own memory, what grows with the nodes. The clean ones
# are pages of the program's file and its libraries that no other process
# maps at that moment: as soon as another one maps libcrypto or libstdc++
# they count as shared, so that figure depends on what else runs.
memory() {
  awk '/^Private_Clean/ {c = $2} /^Private_Dirty/ {d = $2} /^Rss/ {r = $2}
       END {printf "%.1f / %.1f / %.1f", d / 1024, c / 1024, r / 1024}' "/proc/$NH/smaps_rollup"
}
token() { grep -o '"token":"[^"]*"' | head -1 | cut -d'"' -f4; }

rows=()
row() { rows+=("$(printf '%-44s %s' "$1" "$2")"); }

# Memory at rest: after the first pass of the 30-second maintenance loop,
# which hands what start-up freed back to the system.
sizes=(0 1000 10000)
[ "$parts" = soak ] && sizes=()
for n in "${sizes[@]}"; do
  dir="$root/m$n"
  mkdir -p "$dir/data"
  "$rates" settings "$n" "$dir/data"
  SETTLE_SECONDS=32 start "$dir"
  row "private dirty / clean / RSS MiB, $n nodes" "$(memory)"
  if [ "$n" = 10000 ]; then
    size=$(stat -c %s "$dir/data/settings.json")
    row "settings.json with 10000 nodes" "$(awk -v s="$size" 'BEGIN {printf "%.1f MB", s / 1e6}')"
  fi
  if [ "$n" = 1000 ]; then
    bytes=$(curl -s "http://127.0.0.1:$PANEL/api/state" | wc -c)
    row "state document, 1000 nodes" "$bytes bytes"
    rounds=3
    "$rates" static "$bytes" $((rounds * 3 * secs + 10)) >"$root/static.port" &
    pids+=($!)
    for _ in $(seq 50); do [ -s "$root/static.port" ] && break; sleep 0.1; done
    # The host's load moves a run's median by up to 2x from one minute to
    # the next: the three are measured in turn, three times, and each row
    # gives the median of its runs with their range.
    median() { sed -n 's/.*median *\([0-9.]*\) ms.*/\1/p'; }
    state=() traffic=() static=()
    for _ in $(seq "$rounds"); do
      state+=("$("$load" "$PANEL" /api/state 1 "$secs" | median)")
      traffic+=("$("$load" "$PANEL" /api/traffic 1 "$secs" | median)")
      static+=("$("$load" "$(cat "$root/static.port")" / 1 "$secs" | median)")
    done
    spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%s ms (runs %s to %s)", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
    row "GET /api/state, 1000 nodes, median" "$(spread "${state[@]}")"
    row "GET /api/traffic, 1000 nodes, median" "$(spread "${traffic[@]}")"
    row "static answer of the same size, median" "$(spread "${static[@]}")"
  fi
  stop
done

# The soak: a subscription of 5,000 nodes served from loopback, its file
# switched between two versions (every other node with a new password) before
# each refresh, so that every refresh replaces all 5,000 node records.
dir="$root/soak"
mkdir -p "$dir/data" "$dir/sub"
"$rates" settings 0 "$dir/data"
"$rates" links 5000 0 a "$dir/sub/a"
"$rates" links 5000 0 b "$dir/sub/b"
cp "$dir/sub/a" "$dir/sub/sub"
subport=$(free_port)
python3 -m http.server "$subport" --bind 127.0.0.1 --directory "$dir/sub" >/dev/null 2>&1 &
pids+=($!)
start "$dir"
tok=$(curl -s "http://127.0.0.1:$PANEL/api/state" | token)
post() { curl -s -H "X-App-Token: $tok" -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$PANEL$1"; }
sid=$(post /api/subscription/add "{\"name\":\"soak\",\"url\":\"http://127.0.0.1:$subport/sub\"}" |
  sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
post /api/subscription/refresh "{\"id\":\"$sid\"}" >/dev/null
sleep 31
row "private dirty / clean / RSS MiB, soak start (5000)" "$(memory)"
spent=0
done_cycles=0
quarter=$(((cycles + 3) / 4))
while [ "$done_cycles" -lt "$cycles" ]; do
  t0=$(date +%s.%N)
  for _ in $(seq "$quarter"); do
    [ "$done_cycles" -lt "$cycles" ] || break
    done_cycles=$((done_cycles + 1))
    cp "$dir/sub/$([ $((done_cycles % 2)) = 1 ] && echo b || echo a)" "$dir/sub/sub"
    post /api/subscription/refresh "{\"id\":\"$sid\"}" >/dev/null
  done
  t1=$(date +%s.%N)
  spent=$(awk -v s="$spent" -v a="$t0" -v b="$t1" 'BEGIN {print s + b - a}')
  # Measured at rest, after the maintenance loop's pass, as at the start.
  sleep 31
  nodes=$(curl -s "http://127.0.0.1:$PANEL/api/state" | grep -o '"pacUrl"' | wc -l)
  row "private dirty / clean / RSS MiB, $done_cycles refreshes on" "$(memory) ($nodes nodes)"
done
row "refresh of 5000 through the API, mean" "$(awk -v s="$spent" -v c="$cycles" 'BEGIN {printf "%.0f ms", s * 1000 / c}')"
stop

echo "nodeharbor scale benchmark ($(nproc) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))"
printf '%s\n' "${rows[@]}"
[ "$parts" = soak ] || "$rates" rates
