#!/usr/bin/env bash
# Serves GET /api/state and GET /api/traffic for 1,000 nodes over keep-alive
# connections and compares them with a small static file on the same server.
#   bench/panel_load.sh [build-dir] [connections] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
conns="${2:-4}"
secs="${3:-5}"
root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/data"
python3 - "$root/data/settings.json" <<'PY'
import json, sys
nodes = []
for i in range(1000):
    nodes.append({"id": "%024x" % (i + 1), "name": "节点 %d" % i, "protocol": "socks", "engine": "xray",
                  "server": "198.51.100.%d:%d" % (i % 250, 1000 + i), "port": 20000 + i, "enabled": False,
                  "route": "inherit", "source": "bench",
                  "outbound": {"protocol": "socks", "settings": {"servers": [{"address": "198.51.100.1", "port": 1000 + i}]}}})
json.dump({"routingMode": "bypass-cn", "healthMonitor": False, "nodes": nodes}, open(sys.argv[1], "w"))
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Every outside service on loopback: the program never leaves the machine.
NODEHARBOR_HEALTH_URLS="http://127.0.0.1:1/generate_204" NODEHARBOR_GITHUB_API="http://127.0.0.1:1" \
  NODEHARBOR_RELEASE_BASE="http://127.0.0.1:1" "$build/nodeharbor" -dir "$root" -panel "$port" -no-open &
pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break; sleep 0.1; done
bytes=$(curl -s "http://127.0.0.1:$port/api/state" | wc -c)
echo "state document: $bytes bytes for 1000 nodes; $conns keep-alive connections, ${secs}s each"
"$build/bench/http_load" "$port" /index.html "$conns" "$secs"
"$build/bench/http_load" "$port" /api/state "$conns" "$secs"
"$build/bench/http_load" "$port" /api/traffic "$conns" "$secs"
