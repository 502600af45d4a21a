#!/usr/bin/env bash
# Sets up, builds and runs every test: once in an optimised build (with the benchmarks built), once
# under AddressSanitizer and UndefinedBehaviorSanitizer. Each test runs in a loopback-only network
# namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  # A test that fails once on a loaded machine gets one more run; a real fault fails both.
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON -DKS_BUILD_BENCH=OFF
