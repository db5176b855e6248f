#!/usr/bin/env bash
# Installs what is missing, builds vesk and vesk-server, starts the server on
# 127.0.0.1 with a throw-away database, shares a sample secret through it and
# prints the link. The server runs until Ctrl-C (at most 15 minutes); without
# a terminal (CI=true, or input not a terminal) it stops once the link is out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# A folder of its own, built without the tests (their libraries are not
# installed here): build/ stays for the test command, and a tree configured
# here can never hide the tests from it.
build=build-demo
cmake -S . -B "$build" -G Ninja -DVESK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vesk vesk-open vesk-server

tmp=$(mktemp -d)
server_pid=
sleeper=
cleanup() {
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "vesk-server stopped"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build"/server/vesk-server --listen 127.0.0.1:0 --db "$tmp/vesk.db" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!

# Port 0 lets the system pick a free port; the server's first line names it.
. scripts/server_wait.sh
if ! url=$(wait_listening "$tmp/server.out" "$server_pid" "$tmp/server.err"); then
  kill -0 "$server_pid" 2>/dev/null || server_pid=   # one that died needs no stopping
  exit 1
fi
echo "vesk-server listening on $url"

link=$(printf 'Hello from the vesk demo, sealed at %s.\n' "$(date -u +%FT%TZ)" | "$build"/src/vesk --url "$url")
echo
echo "$link"
echo

if [ "${CI:-}" = true ] || [ ! -t 0 ]; then
  echo "no terminal: stopping the server now"
  exit 0
fi
echo "This terminal is busy serving until Ctrl-C. While the server runs, open the link"
echo "in a browser on this machine, or in a second terminal with vesk-open, which asks"
echo "for the link (pasted there, it stays out of the shell's history):"
echo "  $PWD/$build/src/vesk-open"
echo "Opening it uses its one view. Ctrl-C here stops the server (it stops by itself after 15 minutes)."
sleep 900 &
sleeper=$!
wait -n "$server_pid" "$sleeper" || true
