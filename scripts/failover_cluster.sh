#!/usr/bin/env bash
# A throw-away PostgreSQL pair that fails over by itself, for the failover
# test: pg_auto_failover's monitor and two data nodes, a primary and a
# synchronous standby, each a PostgreSQL of its own under its pg_autoctl
# keeper, all in one folder and on loopback ports, run as an unprivileged
# user (PostgreSQL refuses root). When the primary dies the monitor
# promotes the standby; a vesk-server given both hosts with
# target_session_attrs=read-write follows it.
#
#   failover_cluster.sh start DIR         makes and starts the three; prints
#                                         the store address naming both nodes
#   failover_cluster.sh primary DIR       prints the port of the node the
#                                         monitor holds primary
#   failover_cluster.sh kill-primary DIR  SIGKILLs the primary's postmaster
#                                         and prints its port
#   failover_cluster.sh state DIR         the monitor's view of the nodes
#   failover_cluster.sh stop DIR          stops everything and removes DIR
#
# Connections are trusted on loopback (no passwords): the cluster lives for
# one test run in a folder only its user reaches. DIR must be empty or
# missing for start. Needs Debian's postgresql-15 and
# postgresql-15-auto-failover.
set -euo pipefail

usage() { echo "usage: $0 start|primary|kill-primary|state|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
command=$1
dir=$(realpath -m "$2")

bindir=
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  if [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then bindir=$candidate; break; fi
done
[ -n "$bindir" ] || { echo "$0: no PostgreSQL server found (Debian package postgresql-15)" >&2; exit 1; }
command -v pg_autoctl >/dev/null ||
  { echo "$0: no pg_autoctl (Debian packages pg-auto-failover-cli, postgresql-15-auto-failover)" >&2; exit 1; }

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  id "$owner" >/dev/null 2>&1 || owner=nobody
  as_owner=(runuser -u "$owner" --)
fi
# pg_autoctl keeps its configuration and state under the XDG folders: they
# are the cluster's own, so nothing lands in the user's home. Its unix
# sockets are in DIR too.
autoctl() {
  "${as_owner[@]}" env HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/share" \
    XDG_RUNTIME_DIR="$dir/run" PG_REGRESS_SOCK_DIR="$dir" PGHOST="$dir" PATH="$bindir:$PATH" pg_autoctl "$@"
}
psql_at() { "$bindir/psql" -X -q -At -h 127.0.0.1 -p "$1" -U postgres -d "$2" -c "$3"; }

# The monitor's view, one line per node: name port reported-state
# assigned-state.
nodes() {
  psql_at "$(cat "$dir/monitor.port")" pg_auto_failover \
    "SELECT nodename, nodeport, reportedstate, goalstate FROM pgautofailover.node ORDER BY nodeid" |
    tr '|' ' '
}

# Waits (up to 120 s) until the monitor shows one node primary and the
# other secondary, both reported and assigned: the standby is in
# synchronous replication from then on.
wait_pair() {
  local deadline=$((SECONDS + 120)) view
  while :; do
    view=$(nodes 2>/dev/null || true)
    if [ "$(grep -c ' primary primary$' <<<"$view")" = 1 ] && [ "$(grep -c ' secondary secondary$' <<<"$view")" = 1 ]; then
      return 0
    fi
    [ "$SECONDS" -lt "$deadline" ] || { echo "$0: the pair did not form within 120 s:" >&2; echo "$view" >&2; return 1; }
    sleep 0.2
  done
}

# A loopback port below the range the system hands out, where nothing
# answers.
free_port() {
  local ephemeral port
  read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral=32768
  [ "$ephemeral" -gt 12000 ] || ephemeral=32768
  while :; do
    port=$((10000 + RANDOM % (ephemeral - 10000)))
    grep -qx "$port" "$dir"/*.port 2>/dev/null && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    echo "$port"
    return
  done
}

# Runs a node's keeper in a process group of its own, so that stop reaches
# the keeper and every process under it by the group's id.
run_node() {
  local name=$1
  setsid "${as_owner[@]}" env HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/share" \
    XDG_RUNTIME_DIR="$dir/run" PG_REGRESS_SOCK_DIR="$dir" PGHOST="$dir" PATH="$bindir:$PATH" \
    pg_autoctl run --pgdata "$dir/$name" >>"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/$name.group"
}

case "$command" in
  start)
    mkdir -p "$dir"
    [ -z "$(ls -A "$dir")" ] || { echo "$0: $dir is not empty" >&2; exit 1; }
    chmod 700 "$dir"
    [ ${#as_owner[@]} -eq 0 ] || chown "$owner" "$dir"
    "${as_owner[@]}" test -w "$dir" || { echo "$0: user $owner cannot reach $dir (a folder above it is closed)" >&2; exit 1; }
    "${as_owner[@]}" mkdir -m 700 "$dir/run"
    common=(--hostname 127.0.0.1 --listen 127.0.0.1 --auth trust --no-ssl --pgctl "$bindir/pg_ctl")
    free_port >"$dir/monitor.port"
    autoctl create monitor --pgdata "$dir/monitor" --pgport "$(cat "$dir/monitor.port")" "${common[@]}" \
      >"$dir/monitor.log" 2>&1 || { cat "$dir/monitor.log" >&2; exit 1; }
    run_node monitor
    monitor="postgres://autoctl_node@127.0.0.1:$(cat "$dir/monitor.port")/pg_auto_failover?sslmode=disable"
    # The second node starts as a copy of the first: it is made once the
    # first is primary.
    for name in a b; do
      free_port >"$dir/$name.port"
      autoctl create postgres --pgdata "$dir/$name" --pgport "$(cat "$dir/$name.port")" --name "$name" \
        --monitor "$monitor" --dbname vesk --pghost "$dir" "${common[@]}" >"$dir/$name.log" 2>&1 || { cat "$dir/$name.log" >&2; exit 1; }
      run_node "$name"
    done
    wait_pair
    # vesk-server's own role, owning the database; the standby gets it by
    # replication.
    primary=$("$0" primary "$dir")
    psql_at "$primary" vesk "CREATE ROLE vesk LOGIN; ALTER DATABASE vesk OWNER TO vesk" >/dev/null
    uri="postgresql://vesk@127.0.0.1:$(cat "$dir/a.port"),127.0.0.1:$(cat "$dir/b.port")/vesk?target_session_attrs=read-write"
    printf '%s\n' "$uri" >"$dir/uri"
    printf '%s\n' "$uri"
    ;;
  primary)
    nodes | awk '$3 == "primary" || $3 == "wait_primary" || $3 == "single" { print $2; found = 1 } END { exit !found }'
    ;;
  kill-primary)
    port=$("$0" primary "$dir")
    for name in a b; do
      if [ "$(cat "$dir/$name.port")" = "$port" ]; then
        kill -s KILL "$(head -n 1 "$dir/$name/postmaster.pid")"
        echo "$port"
        exit 0
      fi
    done
    echo "$0: no node on port $port" >&2
    exit 1
    ;;
  state) nodes ;;
  stop)
    for name in a b monitor; do
      [ -f "$dir/$name.group" ] || continue
      group=$(cat "$dir/$name.group")
      kill -s TERM -- "-$group" 2>/dev/null || continue
      # The keeper stops its PostgreSQL fast and leaves; one that does not
      # within 30 s is killed with everything in its group.
      for _ in $(seq 300); do
        kill -s 0 -- "-$group" 2>/dev/null || break
        sleep 0.1
      done
      kill -s KILL -- "-$group" 2>/dev/null || true
    done
    rm -rf "$dir"
    ;;
  *) usage ;;
esac
