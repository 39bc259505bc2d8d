#!/usr/bin/env bash
# Peak memory of the running program while hostile import bodies arrive: for
# each shape, 16 bodies of (just under) 8 MiB sent at once, and the program's
# peak resident size (VmHWM, reset before each shape) above its idle figure.
# Shapes: nesting past the depth limit, in the body and in the subscription
# document it carries; a huge list of small lists in both places and inside
# one entry; one long line of text.
#
# usage: bench/import_memory.sh [build-dir] [parallel]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
parallel="${2:-16}"
program="$build/nodeharbor"
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }

root="$(mktemp -d /tmp/nh-import-memory-XXXXXX)"
nh=""
cleanup() {
  [ -n "$nh" ] && kill "$nh" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The bodies, each 8 MiB less a little so that the panel's limit takes them.
python3 - "$root" <<'EOF'
import sys
root = sys.argv[1]
size = (8 << 20) - 64

def fill(head, piece, tail, close=None):
    # head + piece * n (+ close * n) + tail, as long as fits in size
    if close is None:
        n = (size - len(head) - len(tail)) // len(piece)
        return head + piece * n + tail
    n = (size - len(head) - len(tail)) // (len(piece) + len(close))
    return head + piece * n + close * n + tail

shapes = {
    "deep-body": fill('{"text":', "[", "}", "]"),
    "deep-document": fill('{"text":"{\\"servers\\":', "[", '}"}', "]"),
    "wide-document": fill('{"text":"{\\"servers\\":[', "[],", '[]]}"}'),
    "wide-body": fill('{"text":"x","y":[', "[],", "[]]}"),
    "wide-entry": fill('{"text":"{\\"servers\\":[{\\"a\\":[', "[],", '[]]}]}"}'),
    "long-line": fill('{"text":"', "a", '"}'),
}
for name, body in shapes.items():
    with open(f"{root}/{name}.json", "w") as f:
        f.write(body)
EOF

mkdir -p "$root/data"
port=$(free_port)
NODEHARBOR_HEALTH_URLS="http://127.0.0.1:1/generate_204" NODEHARBOR_GITHUB_API="http://127.0.0.1:1" \
  NODEHARBOR_RELEASE_BASE="http://127.0.0.1:1" "$program" -dir "$root" -panel "$port" -no-open \
  >"$root/out.log" 2>&1 &
nh=$!
for _ in $(seq 300); do curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break; sleep 0.1; done
token=$(curl -fs "http://127.0.0.1:$port/api/state" | grep -o '"token":"[^"]*"' | head -1 | cut -d'"' -f4)
sleep "${SETTLE_SECONDS:-3}"

kib() { awk -v k="$1" '$1 == k ":" {print $2}' "/proc/$nh/status"; }
idle=$(kib VmRSS)
printf 'idle resident size: %.1f MiB; %d bodies at once per shape\n' "$(echo "$idle / 1024" | bc -l)" "$parallel"
printf '%-28s %-22s %-18s %s\n' "shape, route" "peak above idle MiB" "answers" "after MiB"

send() {  # route file -> status code
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 300 -H "X-App-Token: $token" \
    -H 'Content-Type: application/json' --data-binary "@$2" "http://127.0.0.1:$port$1"
}

for shape in deep-body deep-document wide-document wide-body wide-entry long-line; do
  for route in /api/import /api/v1/nodes/import; do
    echo 5 >"/proc/$nh/clear_refs"  # the peak starts again from now
    codes=$(for _ in $(seq "$parallel"); do send "$route" "$root/$shape.json" & done; wait)
    if ! kill -0 "$nh" 2>/dev/null; then
      echo "$shape ${route#/api/}: the program died ($(echo "$codes" | sort | uniq -c | tr '\n' ' '))"
      exit 1
    fi
    peak=$(kib VmHWM)
    answers=$(echo "$codes" | sort | uniq -c | awk '{printf "%s×%s ", $1, $2}')
    printf '%-28s %-22.1f %-18s %.1f\n' "$shape ${route#/api/}" "$(echo "($peak - $idle) / 1024" | bc -l)" \
      "$answers" "$(echo "$(kib VmRSS) / 1024" | bc -l)"
  done
done
kill -0 "$nh" 2>/dev/null && echo "program still running" || echo "program died"
