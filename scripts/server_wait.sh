# Waiting for a vesk-server started in the background; sourced by the scripts
# that start one.
#
# wait_listening OUT_FILE PID [ERR_FILE]
#   Waits up to 20 s for the listening line that the server with process id
#   PID writes first on its standard output (OUT_FILE), and prints the URL in
#   it. If the server exits first or stays silent, says which on standard
#   error, followed by what the server wrote on its standard error (ERR_FILE),
#   and returns 1.
wait_listening() {
  local out=$1 pid=$2 err=${3:-} url=
  # By the clock rather than by a count of naps: on a busy machine each look
  # takes a while of its own.
  local deadline=$((SECONDS + 20))
  while :; do
    url=$(sed -n 's|^vesk-server listening on \([a-z]*://[^ ]*\)$|\1|p' "$out" 2>/dev/null)
    if [ -n "$url" ]; then
      echo "$url"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "vesk-server stopped before it listened" >&2
      [ -z "$err" ] || cat "$err" >&2
      return 1
    fi
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.1
  done
  echo "vesk-server did not say where it listens within 20 s" >&2
  [ -z "$err" ] || cat "$err" >&2
  return 1
}
