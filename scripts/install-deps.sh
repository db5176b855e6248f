#!/usr/bin/env bash
# Installs what building vesk needs on Debian 12 (scdoc for the man pages),
# and with --tests what the test suite needs too (a browser for the viewer
# tests, the npm packages, a clang with libFuzzer and clang-tidy, python3 for the terminal
# prompt test and the packaging tests, dpkg-dev and file for CPack's Debian
# packages, systemd for systemd-analyze and sysusers, zsh and fish for the
# completions, groff for the man pages, iproute2 for the loopback of the
# network namespace the documentation's examples run in, pg_auto_failover
# for the failover stage). Installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config openssl libssl-dev libcurl4-openssl-dev
          libutf8proc-dev libsqlite3-dev libpq-dev libboost1.81-dev libboost-json1.81-dev
          gzip scdoc)
with_tests=no
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=yes ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done
if [ "$with_tests" = yes ]; then
  packages+=(libgtest-dev libbenchmark-dev nlohmann-json3-dev chromium clang-19 clang-tidy-19 libclang-rt-19-dev time curl python3
             wrk nginx postgresql-15 postgresql-15-auto-failover pg-auto-failover-cli dpkg-dev file systemd zsh fish
             groff-base iproute2)
fi
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The tests make PostgreSQL clusters of their own: the package's default
  # cluster, which would start and stay running, is not made.
  if [[ " ${missing[*]} " == *" postgresql-15 "* ]]; then
    "${sudo_cmd[@]}" mkdir -p /etc/postgresql-common/createcluster.d
    echo 'create_main_cluster = false' | "${sudo_cmd[@]}" tee /etc/postgresql-common/createcluster.d/vesk.conf >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$with_tests" = yes ] && [ -f tests/package.json ]; then
  (cd tests && npm ci --no-audit --no-fund --loglevel=error)
fi
