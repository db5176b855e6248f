#!/usr/bin/env bash
# The Debian packages as an operator meets them. From the build folder given
# (default build/): makes vesk and vesk-server with CPack, installs both with
# apt-get, runs the installed programs (their versions, systemd-analyze
# verify on the unit, a round trip through the installed server started by
# hand as the package's user), installs the server package again over
# itself, purges both and checks that /var/lib/vesk stayed, and that a
# reinstalled package gives its user back the folder's id.
#
# Needs root. The machine is left as it was found: packages left by a run
# that broke off are purged first, and the user, group and state folder that
# this run made are deleted at the end, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || exec sudo bash "$0" "$@"
build=${1:-build}
[ -f "$build/CPackConfig.cmake" ] || { echo "package test: no $build/CPackConfig.cmake; build first" >&2; exit 1; }

. scripts/server_wait.sh
step() { echo "== package test: $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }
present() { [ -n "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ')" ]; }
purge_packages() {
  local left=()
  for p in vesk vesk-server; do present "$p" && left+=("$p"); done
  [ ${#left[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${left[@]}" >/dev/null
}

if present vesk || present vesk-server; then
  step "purging the packages that an earlier run left"
  purge_packages
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-packages-XXXXXX")
chmod 755 "$work"   # apt reads the packages as its own user
server_pid=
had_user=no had_group=no had_state=no
getent passwd vesk >/dev/null && had_user=yes
getent group vesk >/dev/null && had_group=yes
[ -e /var/lib/vesk ] && had_state=yes
packages_before=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' | sort)

cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  purge_packages || status=1
  if [ "$had_user" = no ] && getent passwd vesk >/dev/null; then userdel vesk || status=1; fi
  if [ "$had_group" = no ] && getent group vesk >/dev/null; then groupdel vesk || status=1; fi
  [ "$had_state" = yes ] || rm -rf /var/lib/vesk
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

step "building the packages"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
clients_deb=$(echo "$work"/packages/vesk_*.deb)
server_deb=$(echo "$work"/packages/vesk-server_*.deb)
for deb in "$clients_deb" "$server_deb"; do
  [ -f "$deb" ] || fail "no package $deb"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version), not $version-1"
  # Dependencies on Debian's libraries, as dpkg-shlibdeps found them.
  dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "$deb: no dependency on libc6"
  dpkg-deb -I "$deb" | sed -n '/^ Package:/p;/^ Version:/p;/^ Depends:/p'
done

step "installing them"
(cd "$work/packages" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./${clients_deb##*/}" \
  "./${server_deb##*/}") >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }

step "the installed programs, user, folder and files"
[ "$(/usr/bin/vesk-server --version)" = "vesk-server $version" ] || fail "vesk-server --version"
[ "$(/usr/bin/vesk-open --version)" = "vesk-open $version" ] || fail "vesk-open --version"
/usr/bin/vesk -h 2>/dev/null || fail "vesk -h"
[ "$(getent passwd vesk | cut -d: -f6,7)" = "/var/lib/vesk:/usr/sbin/nologin" ] || fail "the user vesk: $(getent passwd vesk)"
[ "$(stat -c '%U:%G %a' /var/lib/vesk)" = "vesk:vesk 700" ] || fail "/var/lib/vesk: $(stat -c '%U:%G %a' /var/lib/vesk)"
[ "$(stat -c '%U %a' /etc/vesk/vesk-server.env)" = "root 600" ] || fail "/etc/vesk/vesk-server.env mode"
dpkg-query -W -f='${Conffiles}\n' vesk-server | grep -q '^ /etc/vesk/vesk-server.env ' ||
  fail "/etc/vesk/vesk-server.env is not a conffile"
for page in /usr/share/man/man1/vesk.1.gz /usr/share/man/man1/vesk-open.1.gz /usr/share/man/man8/vesk-server.8.gz \
            /usr/share/doc/vesk/copyright /usr/share/doc/vesk-server/copyright; do
  [ -f "$page" ] || fail "$page is missing"
done
verify=$(systemd-analyze verify /usr/lib/systemd/system/vesk-server.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
as_vesk=(setpriv --reuid=vesk --regid=vesk --init-groups env -i PATH=/usr/bin:/bin)
# In the service's folder, as the unit runs it: the database's name is
# relative to it, and the check looks at that folder.
(cd /var/lib/vesk && "${as_vesk[@]}" /usr/bin/vesk-server --check) | grep -q '^vesk-server: settings check out' || fail "vesk-server --check"
# The check for a machine without systemd, as the operator's guide gives it.
documented_check=$(grep -m1 "^sh -c 'set -a; \. /etc/vesk/vesk-server.env" docs/operating.md) ||
  fail "docs/operating.md shows no check for a machine without systemd"
bash -c "$documented_check" | grep -q '^vesk-server: settings check out' || fail "the guide's check: $documented_check"
for doc in /usr/share/doc/vesk/README /usr/share/doc/vesk/changelog.Debian.gz \
           /usr/share/doc/vesk-server/README /usr/share/doc/vesk-server/changelog.Debian.gz \
           /usr/share/doc/vesk-server/operating.md; do
  [ -f "$doc" ] || fail "$doc is missing"
done

step "a round trip through the installed server, run by hand as vesk"
db_dir=$(mktemp -d "$work/db-XXXXXX")
chown vesk:vesk "$db_dir"
"${as_vesk[@]}" /usr/bin/vesk-server --listen 127.0.0.1:0 --db "$db_dir/vesk.db" \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
url=$(wait_listening "$work/server.out" "$server_pid" "$work/server.log") || fail "the installed server did not start"
link=$(printf 'a secret through the packages\n' | /usr/bin/vesk -url "$url") || fail "vesk could not upload"
opened=$(printf '%s\n' "$link" | /usr/bin/vesk-open -q) || fail "vesk-open could not open"
[ "$opened" = "a secret through the packages" ] || fail "vesk-open wrote something else"
status=0
printf '%s\n' "$link" | /usr/bin/vesk-open -q >/dev/null 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "a second open exited $status, not 3 (gone)"
[ "$(stat -c '%U %a' "$db_dir/vesk.db")" = "vesk 600" ] || fail "the database is not the user's alone"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "the server exited $status on SIGTERM"
grep -Eq '^[0-9T:.-]+Z info  stop +stopped$' "$work/server.log" || fail "no stop line in the log"

step "the server package installed again over itself keeps the state folder"
marker=/var/lib/vesk/package-test-marker
install -o vesk -g vesk -m 600 /dev/null "$marker"
dpkg -i "$server_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i over the installed package"; }
[ -f "$marker" ] || fail "installing again lost /var/lib/vesk's contents"

step "purging both packages keeps /var/lib/vesk and the user"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vesk vesk-server >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge"; }
for gone in /usr/bin/vesk /usr/bin/vesk-open /usr/bin/vesk-server /etc/vesk/vesk-server.env \
            /usr/lib/systemd/system/vesk-server.service; do
  [ ! -e "$gone" ] || fail "$gone is left after the purge"
done
[ -f "$marker" ] || fail "the purge lost /var/lib/vesk's contents"
getent passwd vesk >/dev/null || fail "the purge deleted the user vesk"

if [ "$had_user" = no ]; then
  step "a user deleted by hand comes back with the id of the folder it left"
  uid=$(stat -c %u /var/lib/vesk)
  userdel vesk
  getent group vesk >/dev/null && groupdel vesk
  (cd "$work/packages" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./${server_deb##*/}") \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install again"; }
  [ "$(id -u vesk)" = "$uid" ] || fail "the user came back as $(id -u vesk), the folder is $uid's"
  [ -f "$marker" ] || fail "installing again lost /var/lib/vesk's contents"
  purge_packages
fi
rm -f "$marker"

[ "$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' | sort)" = "$packages_before" ] ||
  fail "the installed packages differ from those before the run"
step "passed"
