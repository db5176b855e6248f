#!/usr/bin/env bash
# Where vesk-server's CPU goes while it answers opens: uploads for 3 s, then
# perf records the server (every thread) through 3 s of opens in both
# steps, 32 connections on loopback, and prints the functions that took
# most samples of their own. With PHASE "upload", the uploads are recorded
# instead.
# Usage: bench/open_profile.sh [BUILD_DIR] [LINES] [PHASE]   (default: build, 25, open)
# Needs perf (Debian package linux-perf) and a kernel.perf_event_paranoid
# that lets this user record another of its processes.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${1:-build}
lines=${2:-25}
phase=${3:-open}
server_bin=$build/server/vesk-server
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
for tool in wrk perf; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. scripts/server_wait.sh

"$server_bin" --listen 127.0.0.1:0 --db "$work/profile.db" --max-client-uploads 0 \
  --max-client-opens 0 --max-client-leases 0 >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
base=$(wait_listening "$work/server.out" "$server_pid" "$work/server.log")
path=/${base#http://*/}
host=${base%"$path"}
mkdir -p "$work/ids"
record() {
  perf record -q -F 4999 -p "$server_pid" -o "$work/perf.data" -- sleep 3.5 2>/dev/null &
  perf_pid=$!
}
[ "$phase" != upload ] || record
wrk -t 2 -c 32 -d 3s -s bench/wrk_vesk.lua "$base/api/cli" -- "$work/ids" upload | sed -n 's/^ok /uploads: /p'
if [ "$phase" = open ]; then
  record
  wrk -t 2 -c 32 -d 3s -s bench/wrk_vesk.lua "$host" -- "$work/ids" open "$path" | sed -n 's/^ok /opens: /p'
fi
wait "$perf_pid"
perf report -q -i "$work/perf.data" --no-children -g none --sort dso,symbol --percent-limit 0.5 2>/dev/null |
  sed -E 's/ +$//; s/ +- +-$//' | awk NF | head -n "$lines"
