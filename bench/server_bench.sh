#!/usr/bin/env bash
# vesk-server's budgets, each a ratio against a floor measured in the same run
# on the same machine:
#   - the server's CPU time (user and system, all threads, from /proc) per
#     request over the wrk runs below: an open (both steps) at most 3 times
#     an upload, an upload at most 5 times a /healthz, on each store;
#   - durable uploads and opens per second (wrk, 32 connections on loopback;
#     an open is both steps: the wrapped answer, then its key, which counts
#     the view durably) against the disk's own sync rate in the database's
#     folder (4 KiB writes with O_DSYNC): opens at least 1, uploads at least
#     2; on the SQLite store (throughput) and on a PostgreSQL database
#     (postgres: a throw-away cluster on the same disk, made with
#     scripts/pg_cluster.sh);
#   - peak memory above idle while one 64 MiB secret is stored, against the
#     request's size: at most 1.5; four such uploads at once stay within the
#     buffered-bytes bound (256 MiB) and a request's size;
#   - time to open a 64 MiB secret with curl against curl fetching a static
#     file of the same size from nginx on loopback: at most 1.5. nginx serves
#     it twice: reading and writing it as any server must whose bytes come
#     out of a database (sendfile off), and handing it to the kernel whole
#     (sendfile on), the stricter floor, shown beside.
# And, when asked for (loops), no budget but a comparison: /healthz and
# uploads with one event loop against as many as the machine has cores
# (--loops), wrk pinned to the last core; on two cores wrk takes one of them.
# Usage: bench/server_bench.sh [BUILD_DIR] [PART...]   (default: build, throughput memory open)
#   PART is throughput, postgres, memory, open or loops.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
parts=" ${*:-throughput memory open} "
wants() { [[ $parts == *" $1 "* ]]; }
server_bin=$build/server/vesk-server
[ -x "$server_bin" ] || { echo "no $server_bin: build first" >&2; exit 1; }
for tool in wrk curl nginx; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian package $tool)" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"  # nginx's worker reads the static file as another user
pids=()
pg_dir=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$pg_dir" ] || bash scripts/pg_cluster.sh stop "$pg_dir" || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/measure.sh
. scripts/server_wait.sh
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# Starts a server on a database file or URI with the given options; sets
# `server_pid` and `base`.
start_server() {
  local db=$1; shift
  local store=(--db "$db")
  [[ $db != postgresql://* ]] || store=(--store "$db")
  rm -f "$work/server.out"
  # One client (wrk) uploads and opens far more than the paces allow, and
  # holds more opens without their key than one client may.
  "$server_bin" --listen 127.0.0.1:0 "${store[@]}" --max-client-uploads 0 --max-client-opens 0 \
    --max-client-leases 0 "$@" >"$work/server.out" 2>>"$work/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  base=$(wait_listening "$work/server.out" "$server_pid" "$work/server.log") || exit 1
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; }

# A request body holding a sealed blob of MIB MiB.
make_upload() {
  local mib=$1 out=$2
  { printf '{"available_in":0,"burn":false,"ciphertext":"'
    head -c "$((mib * 1048576))" /dev/urandom | base64 -w 0
    printf '","expires_in":3600,"max_views":100}'; } >"$out"
}

upload_id() {
  curl -sS -H 'Content-Type: application/json' --data-binary @"$1" "$base/api/cli" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p'
}

# The server's CPU time so far, in seconds: user and system, all its threads.
ticks_per_second=$(getconf CLK_TCK)
server_cpu() {
  sed 's/^.*) //' "/proc/$server_pid/stat" | awk -v hz="$ticks_per_second" '{ printf "%.6f", ($12 + $13) / hz }'
}

# run_phase SECONDS URL MODE [ARG...]: one wrk run of 32 connections on the
# running server, in the mode of bench/wrk_vesk.lua with the ids in $ids;
# sets `phase_rate` (what was done per second) and `phase_cpu` (the server's
# CPU microseconds per thing done). $wrk_prefix may pin wrk to a core.
run_phase() {
  local seconds=$1 url=$2 mode=$3 line count us missed before after
  shift 3
  before=$(server_cpu)
  line=$(${wrk_prefix:-} wrk -t 2 -c 32 -d "${seconds}s" -s bench/wrk_vesk.lua "$url" -- "$ids" "$mode" "$@" |
    sed -n 's/^ok //p')
  after=$(server_cpu)
  read -r count us missed <<<"$line"
  [ "${count:-0}" -gt 0 ] || { echo "wrk did nothing in the $mode phase" >&2; exit 1; }
  phase_rate=$(calc "$count / ($us / 1000000)" 0)
  phase_cpu=$(calc "($after - $before) * 1000000 / $count" 1)
  [ "$missed" = 0 ] || echo "note: the $mode run ran out of secrets ($missed misses): its rate is a floor"
}

# On a fresh store: /healthz for 3 s, uploads for 4 s, then opens (both
# steps) of what was stored for 3 s, each wrk thread opening the ids it
# uploaded; sets health_, upload_ and open_ rate and cpu.
measure_throughput() {
  local store=$1
  ids=$2
  shift 2
  start_server "$store" "$@"
  local path=${base#http://*/}
  path=/${path}
  local host=${base%"$path"}
  mkdir -p "$ids"
  run_phase 3 "$base/healthz" get
  health_rate=$phase_rate health_cpu=$phase_cpu
  run_phase 4 "$base/api/cli" upload
  upload_rate=$phase_rate upload_cpu=$phase_cpu
  run_phase 3 "$host" open "$path"
  open_rate=$phase_rate open_cpu=$phase_cpu
  stop_server
}

# cost_rows STORE: the table's rows for the last measure_throughput.
cost_rows() {
  printf '%-28s %9s %9s %10s %9s\n' "/healthz, $1" "$health_cpu" 1 "$health_rate" -
  printf '%-28s %9s %9s %10s %9s\n' "upload, $1" "$upload_cpu" "$(calc "$upload_cpu / $health_cpu" 1)" \
    "$upload_rate" "$(calc "$upload_rate / $sync_rate" 2)"
  printf '%-28s %9s %9s %10s %9s\n' "open (both steps), $1" "$open_cpu" "$(calc "$open_cpu / $health_cpu" 1)" \
    "$open_rate" "$(calc "$open_rate / $sync_rate" 2)"
}
# budget_rows STORE: the budgets of the last measure_throughput.
budget_rows() {
  printf '%-44s %7s %7s\n' "CPU per open / per upload, $1" "$(calc "$open_cpu / $upload_cpu" 2)" "<=3"
  printf '%-44s %7s %7s\n' "CPU per upload / per /healthz, $1" "$(calc "$upload_cpu / $health_cpu" 2)" "<=5"
  printf '%-44s %7s %7s\n' "uploads / sync writes, $1" "$(calc "$upload_rate / $sync_rate" 2)" ">=2"
  printf '%-44s %7s %7s\n' "opens / sync writes, $1" "$(calc "$open_rate / $sync_rate" 2)" ">=1"
}

if wants throughput || wants postgres; then
dd if=/dev/zero of="$work/sync.probe" bs=4k count=2000 oflag=dsync 2>"$work/dd.out"
sync_rate=$(awk '/copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") print 2000 / $(i - 1) }' "$work/dd.out")
fi
if wants throughput; then
echo "== throughput"
measure_throughput "$work/load.db" "$work/ids"
sqlite_rows=$(cost_rows SQLite)
sqlite_budgets=$(budget_rows SQLite)
fi
if wants postgres; then
echo "== throughput on PostgreSQL"
pg_dir=$work/pg
uri=$(bash scripts/pg_cluster.sh start "$pg_dir")
measure_throughput "$uri" "$work/pg-ids"
pg_rows=$(cost_rows PostgreSQL)
pg_budgets=$(budget_rows PostgreSQL)
fi

if wants loops; then
echo "== event loops"
cores=$(nproc)
wrk_prefix="taskset -c $((cores - 1))"
loop_rows=
declare -A health_rates upload_rates
for loops in 1 "$cores"; do
  measure_throughput "$work/loops$loops.db" "$work/loops-ids$loops" --loops "$loops"
  loop_rows+=$(printf '%-10s %12s %12s %12s %12s' "$loops" "$health_rate" "$health_cpu" "$upload_rate" \
    "$upload_cpu")$'\n'
  health_rates[$loops]=$health_rate upload_rates[$loops]=$upload_rate
done
wrk_prefix=
fi

make_upload 64 "$work/big.json"
request_kib=$(( $(stat -c %s "$work/big.json") / 1024 ))
small=$work/small.json
printf '{"available_in":0,"burn":false,"ciphertext":"%s","expires_in":3600,"max_views":1}' \
  "$(head -c 64 /dev/urandom | base64 -w 0)" >"$small"
if wants memory; then
echo "== memory"
start_server "$work/memory.db"
for _ in $(seq 20); do upload_id "$small" >/dev/null; done
idle_kib=$(peak_kib "$server_pid")
upload_id "$work/big.json" >/dev/null
one_kib=$(( $(peak_kib "$server_pid") - idle_kib ))
stop_server
# The four come from one address: its share is the whole bound here, so
# that the bound itself is what is measured.
start_server "$work/memory4.db" --max-client-buffered-bytes 256MiB
for _ in $(seq 20); do upload_id "$small" >/dev/null; done
idle4_kib=$(peak_kib "$server_pid")
uploaders=()
for i in 1 2 3 4; do upload_id "$work/big.json" >"$work/par$i" & uploaders+=($!); done
wait "${uploaders[@]}"
four_kib=$(( $(peak_kib "$server_pid") - idle4_kib ))
stored=0
for i in 1 2 3 4; do [ -s "$work/par$i" ] && stored=$((stored + 1)); done
stop_server
fi

if wants open; then
echo "== open time"
start_server "$work/open.db"
upload_id "$work/big.json" >"$work/open.id"
head -c "$(( $(stat -c %s "$work/big.json") * 3 / 4 ))" /dev/urandom >"$work/static.bin"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:PORT1; root $work; sendfile off; output_buffers 2 1m; }
  server { listen 127.0.0.1:PORT2; root $work; }
}
CONF
# nginx cannot listen on port 0 and name it: pick free ports by binding.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
sendfile_port=$(free_port)
sed -i "s/PORT1/$nginx_port/; s/PORT2/$sendfile_port/" "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/static.bin" && break; sleep 0.1; done
best_static=
best_sendfile=
best_open=
# The three alternate, so that a change in the machine's load falls on all.
for _ in 1 2 3 4 5 6 7; do
  t=$(curl -sS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nginx_port/static.bin")
  best_static=$(faster "$best_static" "$t")
  t=$(curl -sS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$sendfile_port/static.bin")
  best_sendfile=$(faster "$best_sendfile" "$t")
  id=$(cat "$work/open.id")
  t=$(curl -sS -o /dev/null -w '%{time_total}' -X POST "$base/api/open/$id")
  best_open=$(faster "$best_open" "$t")
done
stop_server
fi

if wants throughput || wants postgres; then
  printf '\nserver CPU per request (user+system, all threads); 32 connections on loopback\n'
  printf 'the disk'"'"'s synchronous 4 KiB writes in the same run: %s/s\n' "$sync_rate"
  printf '%-28s %9s %9s %10s %9s\n' request "cpu us" "x healthz" "per s" "/ sync"
  ! wants throughput || echo "$sqlite_rows"
  ! wants postgres || echo "$pg_rows"
  printf '\n%-44s %7s %7s\n' budget ratio bound
  ! wants throughput || echo "$sqlite_budgets"
  ! wants postgres || echo "$pg_budgets"
fi

if wants loops; then
  printf '\nevent loops; wrk pinned to core %s of %s; server CPU per request in us (user+system, all threads)\n' \
    "$((cores - 1))" "$cores"
  printf '%-10s %12s %12s %12s %12s\n' loops "healthz/s" "healthz us" "uploads/s" "upload us"
  printf '%s' "$loop_rows"
  printf '%s loops against 1: /healthz %sx, uploads %sx\n' "$cores" \
    "$(calc "${health_rates[$cores]} / ${health_rates[1]}" 2)" "$(calc "${upload_rates[$cores]} / ${upload_rates[1]}" 2)"
fi

printf '\n%-44s %14s %14s %7s %7s\n' figure measured floor ratio budget
if wants memory; then
  printf '%-44s %10s MiB %10s MiB %7s %7s\n' "peak memory over idle, one 64 MiB upload" "$(calc "$one_kib / 1024" 2)" \
    "$(calc "$request_kib / 1024" 2)" "$(calc "$one_kib / $request_kib" 2)" "<=1.5"
  printf '%-44s %10s MiB %10s MiB %7s %7s\n' "peak memory over idle, four at once ($stored stored)" \
    "$(calc "$four_kib / 1024" 2)" "$(calc "256 + $request_kib / 1024" 2)" \
    "$(calc "$four_kib / (262144 + $request_kib)" 2)" "<=1"
fi
if wants open; then
  printf '%-44s %12s s %12s s %7s %7s\n' "64 MiB open answer with curl (best of 7)" "$best_open" "$best_static" \
    "$(calc "$best_open / $best_static" 2)" "<=1.5"
  printf '%-44s %12s s %12s s %7s %7s\n' "  the same against nginx's sendfile" "$best_open" "$best_sendfile" \
    "$(calc "$best_open / $best_sendfile" 2)" "-"
fi
