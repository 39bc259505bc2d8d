#!/usr/bin/env bash
# Idle cost of the resident loops: runs nodeharbor with N running nodes on
# the stand-in core (health monitor on, traffic sampled every second) and
# reports the program's own CPU use over a window and its resident memory,
# read from /proc (the cores are separate processes and not counted).
#
# usage: bench/idle_loops.sh [build-dir] [engine xray|sing-box] [nodes] [seconds] [route]
#   defaults: build 50 nodes of xray, 60 s window, route "proxy"
# Each node chains through one upstream stand-in core to a local endpoint
# that answers 204 (python3's http.server when python3 is found; otherwise
# the endpoint is a closed port and every check fails at once, which costs
# the program the same one request per check).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
engine="${2:-xray}"
nodes="${3:-50}"
window="${4:-60}"
route="${5:-proxy}"
settle="${SETTLE_SECONDS:-5}"

program="$build/nodeharbor"
core="$build/testcore"
[ -x "$program" ] && [ -x "$core" ] || { echo "build nodeharbor and testcore first" >&2; exit 1; }

root="$(mktemp -d /tmp/nh-idle-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# Ports handed out in sequence below the system's ephemeral range, so that
# neither two nodes nor a node and a statistics port (ephemeral) collide.
next_port=$((20000 + RANDOM % 8000))
# Sets PORT (not called in a subshell, so that the sequence advances).
free_port() {
  while (exec 3<>"/dev/tcp/127.0.0.1/$next_port") 2>/dev/null; do next_port=$((next_port + 1)); done
  PORT=$next_port
  next_port=$((next_port + 1))
}

mkdir -p "$root/bin/xray" "$root/bin/sing_box" "$root/data" "$root/up"
cp "$core" "$root/bin/xray/xray"
cp "$core" "$root/bin/sing_box/sing-box"

# The upstream: one stand-in core sending everything direct.
free_port; up_port=$PORT
cat >"$root/up/up.json" <<EOF
{"log":{"loglevel":"error","access":"none"},
 "inbounds":[{"tag":"in-up","listen":"127.0.0.1","port":$up_port,"protocol":"mixed","settings":{"auth":"noauth","udp":true}}],
 "outbounds":[{"tag":"direct","protocol":"freedom"}],
 "routing":{"domainStrategy":"AsIs","rules":[{"type":"field","inboundTag":["in-up"],"outboundTag":"direct"}]}}
EOF
"$root/bin/xray/xray" run -config "$root/up/up.json" >/dev/null 2>&1 &
pids+=($!)

# The connectivity-check endpoint.
free_port; endpoint_port=$PORT
if command -v python3 >/dev/null 2>&1; then
  python3 - "$endpoint_port" >/dev/null 2>&1 <<'EOF' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
  pids+=($!)
  endpoint_kind="204 endpoint"
else
  endpoint_kind="closed port (no python3)"
fi

# The settings: N enabled nodes, each a SOCKS node to the upstream.
{
  printf '{"routingMode":"bypass-cn","resumeNodes":true,"openBrowser":false,"healthMonitor":true,"healthInterval":60,"nodes":['
  for i in $(seq 1 "$nodes"); do
    [ "$i" -gt 1 ] && printf ','
    id=$(printf '%024x' "$i")
    free_port; port=$PORT
    if [ "$engine" = "xray" ]; then
      out="{\"protocol\":\"socks\",\"settings\":{\"servers\":[{\"address\":\"127.0.0.1\",\"port\":$up_port}]},\"streamSettings\":{\"network\":\"raw\"}}"
    else
      out="{\"type\":\"socks\",\"server\":\"127.0.0.1\",\"server_port\":$up_port}"
    fi
    printf '{"id":"%s","name":"n%d","protocol":"socks","engine":"%s","server":"127.0.0.1","port":%d,"enabled":true,"route":"%s","source":"","outbound":%s}' \
      "$id" "$i" "$engine" "$port" "$route" "$out"
  done
  printf ']}'
} >"$root/data/settings.json"

free_port; panel=$PORT
# Every outside service on loopback: the program never leaves the machine.
NODEHARBOR_HEALTH_URLS="http://127.0.0.1:$endpoint_port/generate_204" \
  NODEHARBOR_GITHUB_API="http://127.0.0.1:1" NODEHARBOR_RELEASE_BASE="http://127.0.0.1:1" \
  "$program" -dir "$root" -panel "$panel" -no-open &
nh=$!
pids+=($nh)

for _ in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$panel") 2>/dev/null && break
  sleep 0.1
done
sleep "$settle"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
cpu0=$(ticks "$nh")
t0=$(date +%s.%N)
# The tick counts of /proc/<pid>/stat charge a whole tick to whoever runs
# when it fires; loops that wake on whole seconds are charged far more than
# they run (three times as much here). perf's task clock, where it can be
# read, counts the time the program's threads actually ran.
exact=""
if command -v perf >/dev/null 2>&1 &&
  perf stat -x, -e task-clock -p "$nh" -o "$root/perf.txt" -- sleep "$window" 2>/dev/null; then
  exact=$(awk -F, '/task-clock/ {print $1 / 1000}' "$root/perf.txt")
else
  sleep "$window"
fi
cpu1=$(ticks "$nh")
t1=$(date +%s.%N)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$nh/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$nh/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$nh/status")
cores=$(pgrep -P "$nh" | wc -l)
checked=$(grep -c '"uploadedBytes"' "$root/data/traffic.json" 2>/dev/null || echo 0)

awk -v c0="$cpu0" -v c1="$cpu1" -v t0="$t0" -v t1="$t1" -v hz="$hz" -v rss="$rss" -v hwm="$hwm" \
  -v n="$nodes" -v e="$engine" -v r="$route" -v th="$threads" -v k="$cores" -v ep="$endpoint_kind" -v tr="$checked" -v ex="$exact" '
BEGIN {
  secs = t1 - t0
  printf "nodes: %d %s (route %s), core processes: %d, endpoint: %s\n", n, e, r, k, ep
  printf "window: %.1f s, CPU: %.3f s = %.2f%% of one core (kernel ticks)\n", secs, (c1 - c0) / hz, 100 * (c1 - c0) / hz / secs
  if (ex != "") printf "CPU by perf task clock: %.3f s = %.3f%% of one core\n", ex, 100 * ex / secs
  printf "RSS: %.1f MiB (peak %.1f MiB), threads: %d, traffic records: %d\n", rss / 1024, hwm / 1024, th, tr
}'
