#!/usr/bin/env bash
# Installs what is missing, builds vesk and vesk-server with warnings as
# errors, and runs the whole test suite in stages: an optimised build, the
# programs at -O3 with warnings as errors, clang-tidy over their sources,
# a PostgreSQL failover under load,
# the Debian packages (built, installed, run and removed), the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the server and its
# tests under ThreadSanitizer, and a short run of every fuzz target.
#
# The first stage that fails ends the run; the summary at the end names it
# and every stage that was skipped because of it.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export TZ=America/St_Johns   # nothing may depend on the machine's time zone

stages=(deps postgres build release tidy suite failover packages asan tsan fuzz)
declare -A outcome=()

stage_deps() { scripts/install-deps.sh --tests; }

# A throw-away PostgreSQL cluster for the store tests, stopped and removed
# however the run ends. Under CI=true a test that finds no cluster fails.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-pg-XXXXXX")
trap 'bash scripts/pg_cluster.sh stop "$pg_dir"' EXIT
stage_postgres() {
  VESK_TEST_POSTGRES_URI=$(bash scripts/pg_cluster.sh start "$pg_dir") || return 1
  export VESK_TEST_POSTGRES_URI
}

stage_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_BUILD_TESTS=ON \
    -DVESK_BUILD_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON && cmake --build build -j "$jobs"
}

# The programs at -O3 with warnings as errors: the optimiser inlines more and
# finds warnings the -O2 build above does not (the packages build without
# -Werror, so only this notices). Building only.
stage_release() {
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_WERROR=ON &&
    cmake --build build-release -j "$jobs" --target vesk vesk-open vesk-server
}

# clang-tidy with the checks in .clang-tidy over the programs' sources, which
# also compiles each of them with clang and our warnings: any finding fails.
stage_tidy() {
  run-clang-tidy-19 -p build -j "$jobs" -quiet "^$PWD/(src|server)/" >build/tidy.log 2>&1 ||
    { grep -E '(error|warning):' build/tidy.log | sort -u; return 1; }
}

# --no-tests=error: a tree configured without its tests must fail here, not
# pass with nothing run.
stage_suite() { ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"; }

# PostgreSQL failing over by itself under load: a pg_auto_failover pair
# (scripts/failover_cluster.sh) under two instances behind nginx, its
# primary's postmaster killed mid-load; prints the gap. The test stops its
# cluster and removes its folder however it ends.
stage_failover() { node --test tests/failover/failover.test.mjs; }

stage_packages() { bash scripts/package_test.sh build; }

stage_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_WERROR=ON -DVESK_SANITIZE=ON \
    -DVESK_BUILD_TESTS=ON && cmake --build build-asan -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"
}

# The server is the one program with threads: it and the tests that drive
# it run under ThreadSanitizer, whose first report ends the process that
# made it (the server's build sets that by default), so a race fails its
# test.
stage_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_TSAN=ON \
    -DVESK_BUILD_TESTS=ON &&
    cmake --build build-tsan -j "$jobs" --target vesk vesk-open vesk-server server_tests store_tests slow_reader &&
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" \
        -R '^(server_tests|store_tests|e2e_server_|e2e_open$|e2e_storage_full$)'
}

stage_fuzz() { scripts/fuzz.sh 10; }   # ten seconds of each fuzz target

failed=""
for stage in "${stages[@]}"; do
  if [ -n "$failed" ]; then
    outcome[$stage]=skipped
    continue
  fi
  echo "=== stage $stage"
  if "stage_$stage"; then
    outcome[$stage]=passed
  else
    outcome[$stage]=failed
    failed=$stage
  fi
done

echo "=== summary"
for stage in "${stages[@]}"; do
  printf '%-10s %s\n' "$stage" "${outcome[$stage]}"
done
if [ -n "$failed" ]; then
  echo "stage $failed failed; the stages after it were skipped"
  exit 1
fi
