#!/bin/sh
# systemd-analyze verify accepts the service unit, with ExecStart pointed at
# the built program (the installed path does not exist here).
# Usage: unit_verify_test.sh <nodeharbor.service> <nodeharbor binary>
set -eu
unit="$1"
program="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
grep -q '^ExecStart=/opt/nodeharbor/nodeharbor -dir /opt/nodeharbor ' "$unit"
for line in Restart=on-failure NoNewPrivileges=true ProtectSystem=strict ReadWritePaths=/opt/nodeharbor \
  PrivateTmp=true ProtectHome=true User=nodeharbor; do
  grep -qx "$line" "$unit" || { echo "missing: $line" >&2; exit 1; }
done
sed "s|^ExecStart=/opt/nodeharbor/nodeharbor |ExecStart=$program |" "$unit" >"$tmp/nodeharbor.service"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$tmp/nodeharbor.service" 2>&1) || {
  echo "$out" >&2
  exit 1
}
# verify reports some problems as warnings only; none is acceptable here.
if [ -n "$out" ]; then
  echo "$out" >&2
  exit 1
fi
echo "unit verified"
