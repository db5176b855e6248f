#!/usr/bin/env bash
# Installs what is missing, builds vesk and vesk-server with warnings as
# errors, and runs the whole test suite twice: in an optimised build and
# under AddressSanitizer and UndefinedBehaviorSanitizer. Between the two,
# the Debian packages are built, installed, run and removed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests

jobs=$(nproc)
export TZ=America/St_Johns   # nothing may depend on the machine's time zone

# A throw-away PostgreSQL cluster for the store tests, stopped and removed
# however the run ends. Under CI=true a test that finds no cluster fails.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-pg-XXXXXX")
trap 'bash scripts/pg_cluster.sh stop "$pg_dir"' EXIT
VESK_TEST_POSTGRES_URI=$(bash scripts/pg_cluster.sh start "$pg_dir")
export VESK_TEST_POSTGRES_URI

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_BUILD_TESTS=ON -DVESK_BUILD_BENCH=ON
cmake --build build -j "$jobs"
# --no-tests=error: a tree configured without its tests must fail here, not
# pass with nothing run.
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
# The Debian packages, installed on this machine, run and removed again.
bash scripts/package_test.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_WERROR=ON -DVESK_SANITIZE=ON \
  -DVESK_BUILD_TESTS=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"
scripts/fuzz.sh 10   # ten seconds of each fuzz target
