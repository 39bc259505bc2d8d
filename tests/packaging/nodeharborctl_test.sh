#!/bin/sh
# nodeharborctl against stand-ins for systemctl, journalctl, runuser and
# userdel that record their calls, with the real program on a temporary root.
# Usage: nodeharborctl_test.sh <nodeharborctl> <nodeharbor binary>
set -eu
ctl="$1"
program="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_calls() {
  # $1: what the stand-ins must have recorded, one call a line.
  if [ "$(cat "$tmp/calls")" != "$1" ]; then
    fail "calls: got [$(cat "$tmp/calls")], want [$1]"
  fi
  : >"$tmp/calls"
}
hash_of() {
  sed -n 's/.*"passwordHash": *"\([0-9a-f]*\)".*/\1/p' "$root/data/settings.json"
}

# The stand-ins note each call; systemctl also notes the stored password hash
# at that moment, which shows what ran before and after it.
mkdir "$tmp/path"
cat >"$tmp/path/systemctl" <<STUB
#!/bin/sh
hash=\$(sed -n 's/.*"passwordHash": *"\([0-9a-f]*\)".*/\1/p' "$tmp/root/data/settings.json" 2>/dev/null | cut -c1-8)
echo "systemctl \$* hash=\$hash" >>"$tmp/calls"
STUB
cat >"$tmp/path/journalctl" <<STUB
#!/bin/sh
echo "journalctl \$*" >>"$tmp/calls"
STUB
cat >"$tmp/path/runuser" <<STUB
#!/bin/sh
echo "runuser \$1 \$2" >>"$tmp/calls"
shift 3
exec "\$@"
STUB
cat >"$tmp/path/userdel" <<STUB
#!/bin/sh
echo "userdel \$*" >>"$tmp/calls"
STUB
chmod +x "$tmp/path/"*
: >"$tmp/calls"

root="$tmp/root"
mkdir -p "$root" "$tmp/units"
ln -s "$program" "$root/nodeharbor"
panel=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export PATH="$tmp/path:$PATH" NODEHARBOR_ROOT="$root" NODEHARBOR_UNIT_DIR="$tmp/units" \
  NODEHARBOR_CTL_PATH="$tmp/nodeharborctl" NODEHARBOR_PANEL_PORT="$panel"
# Runs the program as the service user when root.
if [ "$(id -u)" -eq 0 ]; then as="runuser -u nodeharbor
"; else as=""; fi

"$program" -dir "$root" -panel "$panel" -init >"$tmp/init.txt"
first_hash=$(hash_of)
[ -n "$first_hash" ] || fail "-init stored no password"

# Plain service verbs pass straight to systemctl.
for verb in start stop restart; do
  "$ctl" "$verb"
  expect_calls "systemctl $verb nodeharbor hash=$(echo "$first_hash" | cut -c1-8)"
done
"$ctl" status
expect_calls "systemctl status --no-pager nodeharbor hash=$(echo "$first_hash" | cut -c1-8)"

# logs: the journal, then the program's own log.
echo "2026/01/02 03:04:05 panel already occupied: x" >"$root/data/nodeharbor.log"
out=$("$ctl" logs 20)
expect_calls "journalctl -u nodeharbor -n 20 --no-pager"
case "$out" in *"panel already occupied: x"*) ;; *) fail "logs did not show the program log: $out" ;; esac
if "$ctl" logs abc >/dev/null 2>&1; then fail "logs accepted a non-number"; fi
: >"$tmp/calls"

# password: stop (old password stored), reset, start (new one stored).
out=$("$ctl" password)
new_hash=$(hash_of)
[ "$new_hash" != "$first_hash" ] || fail "password kept the old hash"
expect_calls "systemctl stop nodeharbor hash=$(echo "$first_hash" | cut -c1-8)
${as}systemctl start nodeharbor hash=$(echo "$new_hash" | cut -c1-8)"
case "$out" in *"账号：admin"*"密码："*) ;; *) fail "password printed no access text: $out" ;; esac
[ "$out" = "$(cat "$root/data/access-info.txt")" ] || fail "password output differs from access-info.txt"

# access-info prints the file as it stands.
out=$("$ctl" access-info)
[ "$out" = "$(cat "$root/data/access-info.txt")" ] || fail "access-info: $out"
: >"$tmp/calls"

# A reset that fails still starts the service again, and reports the failure.
cp "$root/data/settings.json" "$tmp/settings.json"
echo "{" >"$root/data/settings.json"
status=0
"$ctl" password >/dev/null 2>"$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "failed reset: status $status"
grep -q "配置文件损坏" "$tmp/err" || fail "failed reset: $(cat "$tmp/err")"
expect_calls "systemctl stop nodeharbor hash=
${as}systemctl start nodeharbor hash="
cp "$tmp/settings.json" "$root/data/settings.json"

# uninstall keeps the data; --purge removes the root.
touch "$tmp/units/nodeharbor.service" "$tmp/nodeharborctl"
out=$("$ctl" uninstall)
# The command is gone afterwards: the message names what finishes the job.
[ "$out" = "nodeharbor 已卸载；设置与数据保留在 $root（彻底删除：sudo rm -rf $root && sudo userdel nodeharbor）。" ] ||
  fail "uninstall message: $out"
h=$(echo "$new_hash" | cut -c1-8)
expect_calls "systemctl disable --now nodeharbor hash=$h
systemctl daemon-reload hash=$h"
[ ! -e "$tmp/units/nodeharbor.service" ] || fail "uninstall left the unit"
[ ! -e "$tmp/nodeharborctl" ] || fail "uninstall left nodeharborctl"
[ -f "$root/data/settings.json" ] || fail "uninstall removed the settings"
out=$("$ctl" uninstall --purge)
[ "$out" = "nodeharbor 已卸载，$root 已删除。" ] || fail "uninstall --purge message: $out"
[ ! -e "$root" ] || fail "uninstall --purge left the root"
: >"$tmp/calls"

# Anything else is a usage error.
for args in "" "frobnicate" "uninstall --all"; do
  status=0
  # shellcheck disable=SC2086
  "$ctl" $args >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "'$args': status $status, want 2"
done
[ ! -s "$tmp/calls" ] || fail "usage errors called: $(cat "$tmp/calls")"

[ "$failures" -eq 0 ] || exit 1
echo "nodeharborctl: all checks passed"
