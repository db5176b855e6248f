#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests, in a folder of its own:
# made by initdb as an unprivileged user (PostgreSQL refuses to run as
# root), listening on a free loopback port and on a socket in that folder,
# with a database "vesk" whose owner "vesk" logs in with a password drawn
# for the run.
#
#   pg_cluster.sh start DIR    makes and starts the cluster; prints its URI
#   pg_cluster.sh down DIR     stops it, keeping its data
#   pg_cluster.sh crash DIR    stops it at once, as a power cut would (no
#                              checkpoint: the next start replays the log)
#   pg_cluster.sh up DIR       starts it again, on the same port
#   pg_cluster.sh freeze DIR   stops its processes in their tracks (SIGSTOP)
#   pg_cluster.sh thaw DIR     lets them go on (SIGCONT)
#   pg_cluster.sh stop DIR     stops it and removes DIR
#
# DIR must be empty or missing for start. Needs Debian's postgresql-15.
set -euo pipefail

usage() { echo "usage: $0 start|down|crash|up|freeze|thaw|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
command=$1
dir=$2

bindir=
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  if [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then bindir=$candidate; break; fi
done
[ -n "$bindir" ] || { echo "$0: no PostgreSQL server found (Debian package postgresql-15)" >&2; exit 1; }

# As root, the cluster belongs to the postgres user (or nobody).
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  id "$owner" >/dev/null 2>&1 || owner=nobody
  as_owner=(runuser -u "$owner" --)
fi
pg_ctl() { "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" "$@"; }

case "$command" in
  start)
    mkdir -p "$dir"
    [ -z "$(ls -A "$dir")" ] || { echo "$0: $dir is not empty" >&2; exit 1; }
    chmod 700 "$dir"
    [ ${#as_owner[@]} -eq 0 ] || chown "$owner" "$dir"
    "${as_owner[@]}" test -w "$dir" || { echo "$0: user $owner cannot reach $dir (a folder above it is closed)" >&2; exit 1; }
    password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    (umask 077 && printf '%s\n' "$password" >"$dir/password")
    [ ${#as_owner[@]} -eq 0 ] || chown "$owner" "$dir/password"
    "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U vesk --pwfile="$dir/password" --auth=scram-sha-256 \
      -E UTF8 --no-locale --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    # The port lies below the range the system hands out for port 0 and for
    # outgoing connections: "up" takes the same port again after "down",
    # and a test's own sockets must not have taken it in between.
    read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral=32768
    [ "$ephemeral" -gt 12000 ] || ephemeral=32768
    started=no
    for _ in 1 2 3 4 5 6 7 8; do
      port=$((10000 + RANDOM % (ephemeral - 10000)))
      # Taken already: someone answers there.
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
      {
        echo "listen_addresses = '127.0.0.1'"
        echo "port = $port"
        echo "unix_socket_directories = '$dir'"
        echo "max_connections = 300"
        echo "log_min_messages = warning"
      } >"$dir/data/postgresql.auto.conf"
      if pg_ctl -l "$dir/server.log" -w -t 30 start >/dev/null; then started=yes; break; fi
    done
    [ "$started" = yes ] || { echo "$0: the cluster did not start" >&2; cat "$dir/server.log" >&2 || true; exit 1; }
    PGPASSWORD=$password "$bindir/psql" -X -q -h 127.0.0.1 -p "$port" -U vesk -d postgres \
      -c 'CREATE DATABASE vesk' >/dev/null
    uri="postgresql://vesk:$password@127.0.0.1:$port/vesk"
    (umask 077 && printf '%s\n' "$uri" >"$dir/uri")
    printf '%s\n' "$uri"
    ;;
  down) pg_ctl -m fast -w -t 30 stop >/dev/null ;;
  crash) pg_ctl -m immediate -w -t 30 stop >/dev/null ;;
  up) pg_ctl -l "$dir/server.log" -w -t 30 start >/dev/null ;;
  freeze | thaw)
    signal=STOP
    [ "$command" = thaw ] && signal=CONT
    postmaster=$(head -n 1 "$dir/data/postmaster.pid")
    # The postmaster and the processes it started, by their ids.
    kill -s "$signal" "$postmaster" $(ps -o pid= --ppid "$postmaster")
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      postmaster=$(head -n 1 "$dir/data/postmaster.pid")
      kill -s CONT "$postmaster" $(ps -o pid= --ppid "$postmaster") 2>/dev/null || true
      pg_ctl -m fast -w -t 30 stop >/dev/null || pg_ctl -m immediate -w -t 30 stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *) usage ;;
esac
