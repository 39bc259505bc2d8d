#!/bin/sh
# Installs nodeharbor as a systemd service on a Debian-family machine:
#   sudo ./install.sh [--binary PATH] [--public-host HOST] [--remote-port PORT]
# The program goes to /opt/nodeharbor (with bin/ holding the cores when a
# bin/ folder lies beside the binary), runs as the system user nodeharbor,
# and is controlled with nodeharborctl. Running it again upgrades the
# program and keeps the settings and the password.
set -eu

here="$(cd "$(dirname "$0")" && pwd)"
ROOT="${NODEHARBOR_ROOT:-/opt/nodeharbor}"
UNIT_DIR="${NODEHARBOR_UNIT_DIR:-/etc/systemd/system}"
CTL_PATH="${NODEHARBOR_CTL_PATH:-/usr/local/bin/nodeharborctl}"
SERVICE=nodeharbor
SERVICE_USER=nodeharbor
PANEL_PORT=15060

binary="$here/nodeharbor"
public_host=""
remote_port=15061

die() {
  echo "install: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --binary) [ $# -ge 2 ] || die "--binary 需要路径"; binary="$2"; shift 2 ;;
    --public-host) [ $# -ge 2 ] || die "--public-host 需要 IP 或域名"; public_host="$2"; shift 2 ;;
    --remote-port) [ $# -ge 2 ] || die "--remote-port 需要端口"; remote_port="$2"; shift 2 ;;
    *) die "未知参数 $1" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "请用 root 运行（sudo）"
command -v systemctl >/dev/null 2>&1 || die "需要 systemd"
[ -x "$binary" ] || die "找不到程序 $binary"

if ! id "$SERVICE_USER" >/dev/null 2>&1; then
  useradd --system --home-dir "$ROOT" --no-create-home --shell /usr/sbin/nologin "$SERVICE_USER"
fi

# An upgrade replaces the program of a stopped service.
if systemctl is-active --quiet "$SERVICE" 2>/dev/null; then systemctl stop "$SERVICE"; fi

install -d -m 0750 -o "$SERVICE_USER" -g "$SERVICE_USER" "$ROOT"
install -m 0755 -o "$SERVICE_USER" -g "$SERVICE_USER" "$binary" "$ROOT/nodeharbor"
cores="$(dirname "$binary")/bin"
if [ -d "$cores" ] && [ "$cores" != "$ROOT/bin" ]; then
  cp -R "$cores" "$ROOT/"
  chown -R "$SERVICE_USER:$SERVICE_USER" "$ROOT/bin"
fi
install -m 0644 "$here/nodeharbor.service" "$UNIT_DIR/$SERVICE.service"
install -m 0755 "$here/nodeharborctl" "$CTL_PATH"

# First installation: generated credentials; later ones keep them.
set -- -dir "$ROOT" -init -remote-port "$remote_port"
[ -z "$public_host" ] || set -- "$@" -public-host "$public_host"
access="$(runuser -u "$SERVICE_USER" -- "$ROOT/nodeharbor" "$@")"

systemctl daemon-reload
systemctl enable --now "$SERVICE"

ready=no
for _ in $(seq 1 60); do
  if "$ROOT/nodeharbor" -ready -panel "$PANEL_PORT" >/dev/null 2>&1; then
    ready=yes
    break
  fi
  sleep 1
done

printf '%s\n' "$access"
if [ "$ready" = yes ]; then
  echo "nodeharbor 已安装并在运行。管理：sudo nodeharborctl start|stop|restart|status|logs|password|access-info"
else
  echo "nodeharbor 已安装，但服务尚未就绪；查看：sudo nodeharborctl status 与 sudo nodeharborctl logs" >&2
  exit 1
fi
