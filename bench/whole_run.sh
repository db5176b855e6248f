#!/usr/bin/env bash
# Whole-process figures for vesk against a loopback sink, each as a ratio
# against a floor measured in the same run on the same machine:
#   - peak resident memory of a 512 MiB file upload and of a 512 MiB text on
#     standard input, against the input's size;
#   - time of the 512 MiB file upload against curl posting a body of the same
#     size to the same sink;
#   - time of a small secret end to end against curl posting the same
#     request body.
# Usage: bench/whole_run.sh [BUILD_DIR] [MIB]   (defaults: build 512)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-512}
vesk=$build/src/vesk
[ -x "$vesk" ] || { echo "no $vesk: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
sink_pid=
cleanup() { [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

node bench/sink.mjs >"$work/port" &
sink_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
url=http://127.0.0.1:$port/vesk
# The benchmark must not pick up a token or proxy of the person running it.
export HOME=$work VESK_TOKEN= http_proxy= HTTP_PROXY= no_proxy=

head -c "${mib}M" /dev/urandom >"$work/big.bin"
# A text of plain ASCII, so that its JSON form is as long as the text.
bytes=$((mib * 1024 * 1024))
base64 -w 0 "$work/big.bin" >"$work/big.txt"
truncate -s "$bytes" "$work/big.txt"

. bench/measure.sh
best_of() {  # best_of N command...: the fastest of N runs, with its peak memory
  local n=$1; shift
  local best=
  for _ in $(seq "$n"); do best=$(faster "$best" "$(measure "$@")"); done
  echo "$best"
}

file_run=$(best_of 3 "$vesk" --file "$work/big.bin" --url "$url")
stdin_run=$(best_of 1 sh -c "cat '$work/big.txt' | '$vesk' --url '$url'")
curl_big=$(best_of 3 curl -sS -o /dev/null -H 'Content-Type: application/json' \
  --data-binary @"$work/big.bin" "$url/api/cli")

# The small secret: the same request body that vesk sends for it.
printf 'hunter2\n' >"$work/small.txt"
printf '{"available_in":0,"burn":false,"ciphertext":"%s","expires_in":86400,"max_views":1}' \
  "$(head -c 48 /dev/urandom | base64 -w 0)" >"$work/small.json"
# Runs of the two alternate in rounds, so that a change in the machine's load
# falls on both; each side's fastest round counts.
runs=20
loop() { local start end; start=$(now); for _ in $(seq "$runs"); do "$@" >/dev/null; done; end=$(now); calc "$end - $start"; }
small_vesk= small_curl=
for _ in 1 2 3 4 5; do
  small_vesk=$(faster "$small_vesk" "$(loop sh -c "'$vesk' --url '$url' <'$work/small.txt'")")
  small_curl=$(faster "$small_curl" "$(loop sh -c "curl -sS -o /dev/null -H 'Content-Type: application/json' --data-binary @'$work/small.json' '$url/api/cli'")")
done

ratio() { printf '%.2f' "$(calc "$1 / $2")"; }
mib_of() { printf '%.0f' "$(calc "$1 / 1024")"; }
echo "input: $mib MiB"
printf '%-44s %10s %8s %7s\n' figure measured floor ratio
printf '%-44s %7s MiB %4s MiB %6sx\n' "peak memory, file upload (budget 1.5x)" \
  "$(mib_of "${file_run#* }")" "$mib" "$(ratio "${file_run#* }" $((bytes / 1024)))"
printf '%-44s %7s MiB %4s MiB %6sx\n' "peak memory, text on stdin (budget 2.5x)" \
  "$(mib_of "${stdin_run#* }")" "$mib" "$(ratio "${stdin_run#* }" $((bytes / 1024)))"
printf '%-44s %9.2fs %7.2fs %6sx\n' "file upload time vs curl (budget 1.5x)" \
  "${file_run% *}" "${curl_big% *}" "$(ratio "${file_run% *}" "${curl_big% *}")"
printf '%-44s %8.1fms %6.1fms %6sx\n' "small secret vs curl, per run (budget 1.3x)" \
  "$(calc "$small_vesk * 1000 / $runs")" "$(calc "$small_curl * 1000 / $runs")" \
  "$(ratio "$small_vesk" "$small_curl")"
