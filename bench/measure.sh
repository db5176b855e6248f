# Helpers of the whole-process benchmark scripts, sourced by them; they set
# $work to a folder of their own first.
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# Runs a command under /usr/bin/time; prints "seconds kib".
measure() {
  local start end
  start=$(now)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  end=$(now)
  echo "$(calc "$end - $start") $(tail -1 "$work/rss")"
}
