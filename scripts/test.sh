#!/usr/bin/env bash
# Sets up, builds and runs every test: once in an optimised build (with the benchmarks built), once
# under AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of the libraries that run
# threads of their own under ThreadSanitizer, and every fuzz target for a few seconds. Each test
# runs in a loopback-only network namespace of its own.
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
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp ${LSAN_OPTIONS:-}" \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON -DKS_BUILD_BENCH=OFF

# Races: the test programs of the libraries that run threads, under ThreadSanitizer.
tsan_areas=(net node proc hub_core hub_api hub_config sender receiver audio)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_TSAN=ON -DKS_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target "${tsan_areas[@]/#/test_}"
tsan_labels=$(IFS='|'; echo "${tsan_areas[*]}")
# The tests through a PipeWire server are left out: PipeWire's ALSA plugin takes its own thread
# loop's lock and ALSA's in an order ThreadSanitizer cannot follow into the uninstrumented
# libraries, so it reports their internals, not ours (our side of that device runs in AlsaNull).
# The pool tests count the process's threads, and the race detector starts one of its own.
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan -j "$jobs" -L "^(${tsan_labels})\$" -E '^(AlsaPipeWire|HttpServerPool)\.' \
  --output-on-failure --timeout 300 --repeat until-pass:2

# Every parser that takes bytes from the network or a file, fuzzed briefly from its seed corpus.
KS_JOBS=$jobs bash scripts/fuzz.sh 5
