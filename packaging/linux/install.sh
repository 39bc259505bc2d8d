#!/bin/sh
# Installs nodeharbor as a systemd service on a Debian-family machine:
#   sudo ./install.sh [--binary PATH] [--public-host HOST] [--remote-port PORT]
# The program goes to /opt/nodeharbor (with bin/ holding the cores when a
# bin/ folder lies beside the binary), runs as the system user nodeharbor,
# and is controlled with nodeharborctl. Running it again upgrades the
# program and keeps the settings and the password.
#
# Nothing changes before the program has run here (-version); a failure
# after that restores what was there before, the previous version running
# again on an upgrade. The service user owns /opt/nodeharbor, so every file
# is written into a new folder first and renamed into place: a link planted
# there is replaced, never written through.
set -eu

here="$(cd "$(dirname "$0")" && pwd)"
ROOT="${NODEHARBOR_ROOT:-/opt/nodeharbor}"
UNIT_DIR="${NODEHARBOR_UNIT_DIR:-/etc/systemd/system}"
CTL_PATH="${NODEHARBOR_CTL_PATH:-/usr/local/bin/nodeharborctl}"
PANEL_PORT="${NODEHARBOR_PANEL_PORT:-15060}"
READY_SECONDS="${NODEHARBOR_READY_SECONDS:-60}"
SERVICE=nodeharbor
SERVICE_USER=nodeharbor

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
if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then die "找不到程序 $binary"; fi
case "$READY_SECONDS" in '' | *[!0-9]*) die "NODEHARBOR_READY_SECONDS 需要秒数" ;; esac

# The Debian package of a shared library the program links against.
package_of() {
  case "$1" in
    libarchive.so.13) echo libarchive13 ;;
    libyaml-0.so.2) echo libyaml-0-2 ;;
    libsqlite3.so.0) echo libsqlite3-0 ;;
    libcurl.so.4) echo libcurl4 ;;
    libssl.so.3 | libcrypto.so.3) echo libssl3 ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    *) return 1 ;;
  esac
}

# Fails unless the program answers -version; names the shared libraries
# the loader cannot find, and the packages that bring them.
check_runs() {
  status=0
  version="$("$1" -version 2>&1)" || status=$?
  [ "$status" -ne 0 ] || return 0
  missing="$(ldd "$1" 2>/dev/null | sed -n 's/^[[:space:]]*\([^[:space:]]*\) => not found.*/\1/p' | sort -u)"
  [ -n "$missing" ] || die "程序 $1 无法运行（退出码 $status）${version:+：$version}"
  libraries=""
  packages=""
  for library in $missing; do
    libraries="$libraries $library"
    if package="$(package_of "$library")"; then
      case " $packages " in *" $package "*) ;; *) packages="$packages $package" ;; esac
    fi
  done
  echo "install: 程序 $1 无法运行，缺少共享库：${libraries# }" >&2
  [ -z "$packages" ] || echo "install: 请先安装：apt-get install$packages" >&2
  exit 1
}

check_runs "$binary"
parent="$(dirname "$ROOT")"
[ -d "$parent" ] || die "找不到目录 $parent"
if [ -e "$ROOT" ] || [ -L "$ROOT" ]; then [ -d "$ROOT" ] || die "$ROOT 不是目录"; fi

# The work folder beside the root (root's own, out of the service user's
# reach) holds the new files until they are renamed into place, and what
# they replace until the installation has succeeded.
work="$(mktemp -d "$parent/.nodeharbor-install.XXXXXX")"
mkdir "$work/new" "$work/old"
: >"$work/journal"

created_user=no
was_active=no
was_enabled=no
started=no
finished=no

# Puts the staged $1 at $2 by renaming; whatever $2 was (file, folder or
# link, never followed) is kept in the work folder for the roll-back.
count=0
put() {
  count=$((count + 1))
  if [ -e "$2" ] || [ -L "$2" ]; then
    mv -fT "$2" "$work/old/$count"
    printf 'replaced %s %s\n' "$count" "$2" >>"$work/journal"
  else
    printf 'created %s %s\n' "$count" "$2" >>"$work/journal"
  fi
  mv -fT "$1" "$2"
}

# Undoes the journal, newest first, and brings back the service as it was.
roll_back() {
  set +e
  [ "$started" = no ] || systemctl stop "$SERVICE"
  [ "$started" = no ] || [ "$was_enabled" = yes ] || systemctl disable "$SERVICE"
  tac "$work/journal" | while read -r what number path; do
    rm -rf "$path"
    [ "$what" = created ] || mv -fT "$work/old/$number" "$path"
  done
  [ "$started" = no ] || systemctl daemon-reload
  [ "$created_user" = no ] || userdel "$SERVICE_USER"
  [ "$was_active" = no ] || systemctl start "$SERVICE"
}

finish() {
  status=$?
  if [ "$finished" = no ]; then
    roll_back
    if [ "$was_active" = yes ]; then
      echo "install: 安装未完成，已恢复原版本并重新启动服务" >&2
    else
      echo "install: 安装未完成，已恢复安装前的状态" >&2
    fi
    [ "$status" -ne 0 ] || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 1' HUP INT TERM

# The new tree, complete, before anything in place is touched.
install -m 0755 "$binary" "$work/new/nodeharbor"
cores="$(dirname "$binary")/bin"
shipped=no
if [ -d "$cores" ] && [ "$cores" != "$ROOT/bin" ]; then
  shipped=yes
  mkdir "$work/new/bin" "$work/new/bin-folder"
  cp -RP "$cores/." "$work/new/bin/"
fi
install -m 0644 "$here/nodeharbor.service" "$work/new/nodeharbor.service"
install -m 0755 "$here/nodeharborctl" "$work/new/nodeharborctl"

if ! id "$SERVICE_USER" >/dev/null 2>&1; then
  useradd --system --home-dir "$ROOT" --no-create-home --shell /usr/sbin/nologin "$SERVICE_USER"
  created_user=yes
fi
chown -h "$SERVICE_USER:$SERVICE_USER" "$work/new/nodeharbor"
[ "$shipped" = no ] || chown -hR "$SERVICE_USER:$SERVICE_USER" "$work/new/bin" "$work/new/bin-folder"

# An upgrade replaces the program of a stopped service.
if systemctl is-enabled --quiet "$SERVICE" 2>/dev/null; then was_enabled=yes; fi
if systemctl is-active --quiet "$SERVICE" 2>/dev/null; then
  was_active=yes
  systemctl stop "$SERVICE"
fi

if [ ! -e "$ROOT" ]; then
  mkdir -m 0750 "$work/new/root"
  chown "$SERVICE_USER:$SERVICE_USER" "$work/new/root"
  put "$work/new/root" "$ROOT"
fi
put "$work/new/nodeharbor" "$ROOT/nodeharbor"
if [ "$shipped" = yes ]; then
  # Each shipped core replaces its own entry; the others (cores the program
  # downloaded itself) stay.
  if [ ! -d "$ROOT/bin" ] || [ -L "$ROOT/bin" ]; then put "$work/new/bin-folder" "$ROOT/bin"; fi
  for entry in "$work/new/bin/"* "$work/new/bin/".[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    put "$entry" "$ROOT/bin/$(basename "$entry")"
  done
fi
put "$work/new/nodeharbor.service" "$UNIT_DIR/$SERVICE.service"
put "$work/new/nodeharborctl" "$CTL_PATH"
check_runs "$ROOT/nodeharbor"

# First installation: generated credentials; later ones keep them.
set -- -dir "$ROOT" -panel "$PANEL_PORT" -init -remote-port "$remote_port"
[ -z "$public_host" ] || set -- "$@" -public-host "$public_host"
access="$(runuser -u "$SERVICE_USER" -- "$ROOT/nodeharbor" "$@")"

started=yes
systemctl daemon-reload
systemctl enable --now "$SERVICE"

ready=no
waited=0
while :; do
  if "$ROOT/nodeharbor" -ready -panel "$PANEL_PORT" >/dev/null 2>&1; then
    ready=yes
    break
  fi
  [ "$waited" -lt "$READY_SECONDS" ] || break
  sleep 1
  waited=$((waited + 1))
done
if [ "$ready" = no ]; then
  echo "install: 服务 ${READY_SECONDS} 秒内未就绪；查看：journalctl -u $SERVICE" >&2
  exit 1
fi

finished=yes
printf '%s\n' "$access"
echo "nodeharbor 已安装并在运行。管理：sudo nodeharborctl start|stop|restart|status|logs|password|access-info"
