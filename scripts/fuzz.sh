#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# Each target starts from its committed seeds in fuzz/corpus/<target>,
# copied into the git-ignored fuzz/corpus-work/<target>, where the inputs
# that the fuzzer finds accumulate from run to run. The first crash or
# failed check stops the run with a non-zero status and names the input that
# caused it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*|0) echo "usage: $0 [SECONDS_PER_TARGET]" >&2; exit 2 ;;
esac
targets=(options integer duration rfc3339 text payload answer upload link)

build=build-fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_WERROR=ON >/dev/null
cmake --build "$build" --target vesk_fuzz -j "$(nproc)"

passed=0
for target in "${targets[@]}"; do
  work=fuzz/corpus-work/$target
  mkdir -p "$work"
  cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  log=fuzz/corpus-work/$target.log
  echo "fuzz: $target for ${seconds}s"
  if ! "$build"/fuzz/fuzz_"$target" "$work" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="fuzz/corpus-work/$target-" \
      >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $target FAILED; the input is named above (artifact in fuzz/corpus-work/)," \
         "the whole log in $log" >&2
    echo "fuzz: $passed passed, 1 failed" >&2
    exit 1
  fi
  passed=$((passed + 1))
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed "s/^/fuzz: $target /"
  echo "fuzz: $target corpus $(ls "$work" | wc -l) inputs"
done
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
echo "fuzz: ${#targets[@]} passed, 0 failed"
