#!/usr/bin/env bash
# Whole-process figures for vesk-open opening a large file secret through a
# running vesk-server, as ratios against floors measured in the same run:
#   - time to open it (both steps) against curl fetching the same open
#     answer (the first step, a same-size body from the same server) into a
#     file in the same folder (budget 1.5);
#   - peak resident memory of vesk-open against the secret's size (budget 2).
# Usage: bench/open_run.sh [BUILD_DIR] [MIB] [RUNS]   (defaults: build 64 5)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-64}
runs=${3:-5}
vesk=$build/src/vesk
open=$build/src/vesk-open
server=$build/server/vesk-server
for program in "$vesk" "$open" "$server"; do
  [ -x "$program" ] || { echo "no $program: build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A sealed file is a third larger than the file (base64) and a little more.
"$server" --listen 127.0.0.1:0 --db "$work/vesk.db" --max-bytes "$((mib * 2))MiB" \
  >"$work/listening" 2>"$work/server.log" &
server_pid=$!
. scripts/server_wait.sh
url=$(wait_listening "$work/listening" "$server_pid" "$work/server.log") || exit 1
# The benchmark must not pick up a token or proxy of the person running it.
export HOME=$work VESK_TOKEN= http_proxy= HTTP_PROXY= no_proxy=

head -c "${mib}M" /dev/urandom >"$work/secret.bin"
bytes=$((mib * 1024 * 1024))
link=$("$vesk" --file "$work/secret.bin" --url "$url" --views $((runs * 2 + 1)) --expire 1h)
id=${link##*/s/}
id=${id%%#*}

. bench/measure.sh

# The two take turns, so that a machine shared with others slows both alike;
# the fastest run of each counts.
curl_run=
open_run=
for _ in $(seq "$runs"); do
  curl_run=$(faster "$curl_run" "$(measure curl -sS --fail -o "$work/answer.bin" -X POST --data-binary '' "$url/api/open/$id")")
  open_run=$(faster "$open_run" "$(measure "$open" -q -f -o "$work/opened.bin" "$link")")
done
cmp -s "$work/opened.bin" "$work/secret.bin" || { echo "vesk-open did not give back the secret" >&2; exit 1; }

time_ratio=$(calc "${open_run% *} / ${curl_run% *}")
memory_ratio=$(calc "${open_run#* } * 1024 / $bytes")
echo "secret: $mib MiB file ($(stat -c %s "$work/answer.bin") bytes sealed), best of $runs"
echo "curl fetch of the open answer:  ${curl_run% *} s"
echo "vesk-open (fetch, check, save): ${open_run% *} s, peak ${open_run#* } KiB"
echo "time ratio:   $time_ratio (budget 1.5)"
echo "memory ratio: $memory_ratio of the secret's size (budget 2)"
awk "BEGIN { exit !($time_ratio <= 1.5 && $memory_ratio <= 2) }" || { echo "over budget" >&2; exit 1; }
