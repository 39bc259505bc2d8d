#!/bin/sh
# install.sh on a temporary root with stand-ins for systemctl, useradd,
# userdel, runuser, id and chown that record their calls; the stand-in
# systemctl really starts and stops the installed program, so that -ready,
# nodeharborctl and the roll-back meet a running service.
# Usage: install_test.sh <install.sh> <nodeharbor> <newer nodeharbor> <stand-in core> <C compiler>
set -eu
installer="$1"
packaging="$(cd "$(dirname "$installer")" && pwd)"
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
program="$(absolute "$2")"
next="$(absolute "$3")"
core="$(absolute "$4")"
cc="$5"

tmp="$(mktemp -d)"
stop_service() {
  [ -f "$tmp/service.pid" ] || return 0
  pid="$(cat "$tmp/service.pid")"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}
trap 'stop_service; rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

root="$tmp/opt/nodeharbor"
units="$tmp/units"
ctl="$tmp/usr/nodeharborctl"
mkdir -p "$tmp/opt" "$units" "$tmp/usr" "$tmp/path"
panel=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
remote=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# The stand-ins. The user exists while $tmp/user does; systemctl runs the
# program as its unit would, on the test's panel port.
cat >"$tmp/path/id" <<STUB
#!/bin/sh
case "\$1" in
  -u) echo 0 ;;
  -un) echo root ;;
  *) echo "id \$*" >>"$tmp/calls"; [ "\$1" = nodeharbor ] && [ -f "$tmp/user" ] ;;
esac
STUB
cat >"$tmp/path/useradd" <<STUB
#!/bin/sh
echo "useradd \$*" >>"$tmp/calls"
touch "$tmp/user"
STUB
cat >"$tmp/path/userdel" <<STUB
#!/bin/sh
echo "userdel \$*" >>"$tmp/calls"
rm -f "$tmp/user"
STUB
cat >"$tmp/path/chown" <<STUB
#!/bin/sh
echo "chown \$*" >>"$tmp/calls"
STUB
cat >"$tmp/path/runuser" <<STUB
#!/bin/sh
echo "runuser \$1 \$2" >>"$tmp/calls"
shift 3
exec "\$@"
STUB
cat >"$tmp/path/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>"$tmp/calls"
running() {
  [ -f "$tmp/service.pid" ] || return 1
  state=\$(sed 's/.*) //' "/proc/\$(cat "$tmp/service.pid")/stat" 2>/dev/null | cut -c1)
  [ -n "\$state" ] && [ "\$state" != Z ]
}
start() {
  running && return 0
  [ -f "$units/nodeharbor.service" ] || { echo "Unit nodeharbor.service not found." >&2; return 5; }
  "$root/nodeharbor" -dir "$root" -no-open -panel "$panel" </dev/null >>"$tmp/service.log" 2>&1 &
  echo \$! >"$tmp/service.pid"
}
stop() {
  running || return 0
  kill "\$(cat "$tmp/service.pid")"
  for _ in \$(seq 1 200); do running || return 0; sleep 0.1; done
  echo "stop timed out" >&2
  return 1
}
case "\$1" in
  is-active) running ;;
  is-enabled) [ -f "$tmp/enabled" ] ;;
  enable) touch "$tmp/enabled"; [ "\${2:-}" != --now ] || start ;;
  disable) rm -f "$tmp/enabled"; [ "\${2:-}" != --now ] || stop ;;
  start) start ;;
  stop) stop ;;
  daemon-reload | status) ;;
  *) exit 1 ;;
esac
STUB
chmod +x "$tmp/path/"*
: >"$tmp/calls"

# Nothing in these tests reaches past 127.0.0.1: core and release downloads
# and connectivity checks point at a closed port.
export PATH="$tmp/path:$PATH" NODEHARBOR_ROOT="$root" NODEHARBOR_UNIT_DIR="$units" \
  NODEHARBOR_CTL_PATH="$ctl" NODEHARBOR_PANEL_PORT="$panel" NODEHARBOR_READY_SECONDS=30 \
  NODEHARBOR_GITHUB_API=http://127.0.0.1:1 NODEHARBOR_RELEASE_BASE=http://127.0.0.1:1 \
  NODEHARBOR_HEALTH_URLS=http://127.0.0.1:1/generate_204

# A release folder: the program, and bin/ with both cores.
package() {
  # $1: folder, $2: the program to ship
  mkdir -p "$1/bin/xray" "$1/bin/sing_box"
  cp "$2" "$1/nodeharbor"
  cp "$core" "$1/bin/xray/xray"
  cp "$core" "$1/bin/sing_box/sing-box"
}
install_from() {
  # $1: release folder; output in $tmp/out and $tmp/err, status in $status
  status=0
  "$installer" --binary "$1/nodeharbor" --remote-port "$remote" >"$tmp/out" 2>"$tmp/err" || status=$?
}
systemctl_calls() { sed -n 's/^systemctl //p' "$tmp/calls" | tr '\n' ';'; }
nothing_left() {
  # $1: what was tried; the system shows no trace of it.
  [ ! -e "$root" ] || fail "$1: left $root"
  [ ! -e "$units/nodeharbor.service" ] || fail "$1: left the unit"
  [ ! -e "$ctl" ] || fail "$1: left nodeharborctl"
  [ ! -e "$tmp/user" ] || fail "$1: left the service user"
  [ ! -e "$tmp/enabled" ] || fail "$1: left the service enabled"
  [ -z "$(ls -A "$tmp/opt")" ] || fail "$1: left $(ls -A "$tmp/opt")"
}
ready_with() {
  # $1: the program whose version must be the one running.
  for _ in $(seq 1 100); do
    if "$1" -ready -panel "$panel" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}
contains() { grep -qF -- "$2" "$1"; }

# --- A program that does not run here changes nothing.
# Programs whose libraries are gone: each library is built as a throwaway
# with the name it has in Debian, linked, then deleted. The one standing for
# the release program on a minimal Debian is told not to look in the
# system's folders (only libc is reachable, through its run path), so the
# loader and ldd miss its four libraries although this machine has them.
mkdir "$tmp/lib" "$tmp/libc" "$tmp/broken" "$tmp/minimal" "$tmp/exits"
printf 'int nh_library(void) { return 0; }\n' >"$tmp/library.c"
printf 'int nh_library(void);\nint main(void) { return nh_library(); }\n' >"$tmp/main.c"
for library in libnhgone.so.1 libarchive.so.13 libyaml-0.so.2 libsqlite3.so.0 libcurl.so.4; do
  "$cc" -x c -shared -fPIC -Wl,-soname,"$library" -o "$tmp/lib/$library" "$tmp/library.c"
done
ln -s "$("$cc" -print-file-name=libc.so.6)" "$tmp/libc/libc.so.6"
"$cc" -x c -o "$tmp/broken/nodeharbor" "$tmp/main.c" -x none "$tmp/lib/libnhgone.so.1"
"$cc" -x c -o "$tmp/minimal/nodeharbor" "$tmp/main.c" -x none -Wl,--no-as-needed "$tmp/lib/libarchive.so.13" \
  "$tmp/lib/libyaml-0.so.2" "$tmp/lib/libsqlite3.so.0" "$tmp/lib/libcurl.so.4" -Wl,--as-needed \
  -Wl,-z,nodefaultlib -Wl,-rpath,"$tmp/libc"
rm -rf "${tmp:?}/lib"
printf '#!/bin/sh\nexit 127\n' >"$tmp/exits/nodeharbor"
chmod +x "$tmp/exits/nodeharbor"

while IFS='|' read -r name folder want_lines; do
  : >"$tmp/calls"
  install_from "$folder"
  [ "$status" -eq 1 ] || fail "$name: status $status"
  echo "$want_lines" | tr ';' '\n' >"$tmp/want"
  if ! diff "$tmp/want" "$tmp/err" >/dev/null; then fail "$name: said [$(cat "$tmp/err")], want [$(cat "$tmp/want")]"; fi
  [ ! -s "$tmp/calls" ] || fail "$name: changed the system: $(cat "$tmp/calls")"
  nothing_left "$name"
done <<CASES
a library no package is known for|$tmp/broken|install: 程序 $tmp/broken/nodeharbor 无法运行，缺少共享库：libnhgone.so.1
libraries of a minimal Debian|$tmp/minimal|install: 程序 $tmp/minimal/nodeharbor 无法运行，缺少共享库：libarchive.so.13 libcurl.so.4 libsqlite3.so.0 libyaml-0.so.2;install: 请先安装：apt-get install libarchive13 libcurl4 libsqlite3-0 libyaml-0-2
a program that exits 127 by itself|$tmp/exits|install: 程序 $tmp/exits/nodeharbor 无法运行（退出码 127）
CASES

# --- A first installation whose service never gets ready leaves nothing.
# The program stands behind a wrapper that runs every command but never serves.
mkdir "$tmp/dead"
package "$tmp/dead" "$program"
cat >"$tmp/dead/nodeharbor" <<STUB
#!/bin/sh
case " \$* " in *" -version "* | *" -init "* | *" -ready "*) exec "$program" "\$@" ;; esac
exit 1
STUB
NODEHARBOR_READY_SECONDS=2 install_from "$tmp/dead"
[ "$status" -eq 1 ] || fail "first install, never ready: status $status"
contains "$tmp/err" "install: 安装未完成，已恢复安装前的状态" || fail "first install, never ready: $(cat "$tmp/err")"
[ "$(systemctl_calls)" = "is-enabled --quiet nodeharbor;is-active --quiet nodeharbor;daemon-reload;enable --now nodeharbor;stop nodeharbor;disable nodeharbor;daemon-reload;" ] ||
  fail "first install, never ready: systemctl $(systemctl_calls)"
contains "$tmp/calls" "userdel nodeharbor" || fail "first install, never ready: the user was kept"
nothing_left "first install, never ready"

# --- First installation, then the password command right after -ready.
mkdir "$tmp/v1"
package "$tmp/v1" "$program"
: >"$tmp/calls"
install_from "$tmp/v1"
[ "$status" -eq 0 ] || fail "first install: status $status: $(cat "$tmp/err")"
contains "$tmp/out" "账号：admin" || fail "first install printed no credentials: $(cat "$tmp/out")"
contains "$tmp/out" "nodeharbor 已安装并在运行。" || fail "first install: $(cat "$tmp/out")"
contains "$tmp/calls" "useradd --system --home-dir $root --no-create-home --shell /usr/sbin/nologin nodeharbor" ||
  fail "first install: no service user: $(cat "$tmp/calls")"
cmp -s "$program" "$root/nodeharbor" || fail "first install: program differs"
cmp -s "$core" "$root/bin/xray/xray" || fail "first install: xray differs"
cmp -s "$core" "$root/bin/sing_box/sing-box" || fail "first install: sing-box differs"
cmp -s "$packaging/nodeharbor.service" "$units/nodeharbor.service" || fail "first install: unit differs"
cmp -s "$packaging/nodeharborctl" "$ctl" || fail "first install: nodeharborctl differs"
[ "$(ls -A "$tmp/opt")" = nodeharbor ] || fail "first install left $(ls -A "$tmp/opt")"
ready_with "$program" || fail "first install: the service is not ready"

: >"$tmp/calls"
status=0
"$ctl" password >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] || fail "password right after the installation: status $status: $(cat "$tmp/err")"
contains "$tmp/out" "密码：" || fail "password right after the installation printed: $(cat "$tmp/out")"
[ "$(systemctl_calls)" = "stop nodeharbor;start nodeharbor;" ] || fail "password: systemctl $(systemctl_calls)"
ready_with "$program" || fail "password: the service did not come back"
hash=$(grep '"passwordHash"' "$root/data/settings.json")

# --- Failed upgrades bring the previous version back.
for case in "never ready" "initialisation fails"; do
  rm -rf "$tmp/bad"
  mkdir "$tmp/bad"
  package "$tmp/bad" "$next"
  if [ "$case" = "never ready" ]; then
    printf '#!/bin/sh\ncase " $* " in *" -version "* | *" -init "* | *" -ready "*) exec "%s" "$@" ;; esac\nexit 1\n' \
      "$next" >"$tmp/bad/nodeharbor"
  else
    printf '#!/bin/sh\ncase " $* " in *" -init "*) echo "配置文件损坏" >&2; exit 1 ;; esac\nexec "%s" "$@"\n' \
      "$next" >"$tmp/bad/nodeharbor"
  fi
  echo "a core that must not stay" >"$tmp/bad/bin/xray/xray"
  : >"$tmp/calls"
  NODEHARBOR_READY_SECONDS=2 install_from "$tmp/bad"
  [ "$status" -eq 1 ] || fail "$case: status $status"
  contains "$tmp/err" "install: 安装未完成，已恢复原版本并重新启动服务" || fail "$case: $(cat "$tmp/err")"
  calls=$(systemctl_calls)
  case "$case" in
    "never ready") want="is-enabled --quiet nodeharbor;is-active --quiet nodeharbor;stop nodeharbor;daemon-reload;enable --now nodeharbor;stop nodeharbor;daemon-reload;start nodeharbor;" ;;
    *) want="is-enabled --quiet nodeharbor;is-active --quiet nodeharbor;stop nodeharbor;start nodeharbor;" ;;
  esac
  [ "$calls" = "$want" ] || fail "$case: systemctl $calls, want $want"
  cmp -s "$program" "$root/nodeharbor" || fail "$case: the previous program is not in place"
  cmp -s "$core" "$root/bin/xray/xray" || fail "$case: the previous xray is not in place"
  ready_with "$program" || fail "$case: the previous version is not running"
  [ "$(grep '"passwordHash"' "$root/data/settings.json")" = "$hash" ] || fail "$case: the password changed"
  [ "$(ls -A "$tmp/opt")" = nodeharbor ] || fail "$case: left $(ls -A "$tmp/opt")"
  if contains "$tmp/calls" "userdel"; then fail "$case: removed the service user"; fi
done

# --- Upgrades never write through links the service user planted. Each
# case plants one, upgrades to the newer program, and checks that the files
# outside are as they were and the link is gone.
mkdir -p "$tmp/v2" "$tmp/outside/folder"
package "$tmp/v2" "$next"
echo "outside file" >"$tmp/outside/file"
echo "outside core" >"$tmp/outside/folder/xray"
mkdir -p "$root/bin/downloaded"
echo "a core the program downloaded" >"$root/bin/downloaded/core"
(cd "$tmp/outside" && find . -type f -exec sha256sum {} + | sort) >"$tmp/outside.sums"
while IFS='|' read -r name link target; do
  rm -rf "${root:?}/$link"
  ln -s "$target" "$root/$link"
  : >"$tmp/calls"
  install_from "$tmp/v2"
  [ "$status" -eq 0 ] || fail "$name: status $status: $(cat "$tmp/err")"
  [ "$( (cd "$tmp/outside" && find . -type f -exec sha256sum {} + | sort))" = "$(cat "$tmp/outside.sums")" ] ||
    fail "$name: a file outside the root changed"
  [ ! -L "$root/$link" ] || fail "$name: the link is still there"
  # Owners are given in the work folder only, before anything is in place.
  outside=$(sed -n 's/^chown //p' "$tmp/calls" | grep -vF " $tmp/opt/.nodeharbor-install." || true)
  [ -z "$outside" ] || fail "$name: chown in place: $outside"
  contains "$tmp/calls" "chown -hR nodeharbor:nodeharbor $tmp/opt/.nodeharbor-install." || fail "$name: cores not given to the service user"
  cmp -s "$next" "$root/nodeharbor" || fail "$name: program differs"
  cmp -s "$core" "$root/bin/xray/xray" || fail "$name: xray differs"
  cmp -s "$core" "$root/bin/sing_box/sing-box" || fail "$name: sing-box differs"
  ready_with "$next" || fail "$name: the new version is not running"
  # A core the program downloaded itself stays beside the shipped ones.
  [ "$link" = bin ] || [ -f "$root/bin/downloaded/core" ] || fail "$name: the downloaded core is gone"
  [ "$(ls -A "$tmp/opt")" = nodeharbor ] || fail "$name: left $(ls -A "$tmp/opt")"
done <<CASES
the program|nodeharbor|$tmp/outside/file
a core folder|bin/xray|$tmp/outside/folder
a core|bin/sing_box/sing-box|$tmp/outside/file
the folder of the cores|bin|$tmp/outside/folder
CASES

[ "$failures" -eq 0 ] || exit 1
echo "install: all checks passed"
