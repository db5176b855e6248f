# Helpers of the whole-process benchmark scripts, sourced by them; they set
# $work to a folder of their own first.
now() { date +%s.%N; }
# calc EXPR [DIGITS]: EXPR worked out by awk, to DIGITS decimals (default 6).
calc() { awk "BEGIN { printf \"%.${2:-6}f\", $1 }"; }
# Runs a command under /usr/bin/time; prints "seconds kib".
measure() {
  local start end
  start=$(now)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  end=$(now)
  echo "$(calc "$end - $start") $(tail -1 "$work/rss")"
}
# The faster of two runs, each a line whose first field is seconds ("seconds"
# or "seconds kib"); an empty first one counts as no run yet.
faster() {
  if [ -z "$1" ] || [ "$(calc "(${2%% *} < ${1%% *})")" = 1.000000 ]; then echo "$2"; else echo "$1"; fi
}
