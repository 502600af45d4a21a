#!/usr/bin/env bash
# Sets up, builds and runs every test: the dashboard's browser tests in an optimised build
# (build-test/, with the programs and the benchmarks) and the main command over a link, while the
# sanitizer build is made beside them at a lower priority; then the C++ tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, which holds the fuzz targets too)
# and every fuzz target for a few seconds, while the race detector's build is made; then the tests
# of the libraries that run threads of their own under ThreadSanitizer (build-tsan/). Each test
# runs in a loopback-only network namespace of its own. Prints the wall and CPU time of each stage
# and in all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# ---- Stage times -------------------------------------------------------------------------------

report=()
retried=()
tests_tmp=""
started=$(date +%s)
times_file=$(mktemp)
# Sets cpu to the CPU milliseconds (user + system) of the children this shell has waited for.
read_cpu() {
  times > "$times_file"
  cpu=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } printf "%d", s * 1000 }' \
    "$times_file")
}
print_report() {
  local line total
  read_cpu
  total=$(( $(date +%s) - started ))
  echo
  echo "test: stage times (wall, CPU user+system)"
  for line in "${report[@]}"; do echo "  $line"; done
  printf '  %-24s %3dm%02ds %7ds CPU\n' "total" $(( total / 60 )) $(( total % 60 )) $(( (cpu + 500) / 1000 ))
  if [ ${#retried[@]} -gt 0 ]; then
    echo "test: tests that passed only at their second run:"
    for line in "${retried[@]}"; do echo "  $line"; done
  fi
  rm -f "$times_file"
  if [ -n "$background_pid" ] && kill -0 "$background_pid" 2>/dev/null; then
    echo "test: ended the unfinished stage: $background_name"
    kill -- "-$background_pid" 2>/dev/null || true
    wait "$background_pid" 2>/dev/null || true
  fi
  [ -z "$tests_tmp" ] || rm -rf "$tests_tmp"
}
trap print_report EXIT
# stage NAME COMMAND...: runs the command and notes its times; its status is the command's.
stage() {
  local name=$1; shift
  local t0 c0 wall status=0 line
  t0=$(date +%s)
  read_cpu
  c0=$cpu
  echo "test: --- $name"
  "$@" || status=$?
  wall=$(( $(date +%s) - t0 ))
  read_cpu
  line=$(printf '%-24s %3dm%02ds %7ds CPU' "$name" $(( wall / 60 )) $(( wall % 60 )) $(( (cpu - c0 + 500) / 1000 )))
  [ "$status" = 0 ] || line+="  FAILED"
  report+=("$line")
  echo "test: --- $line"
  return "$status"
}
# A stage that runs beside the ones that follow, at a lower priority, so that it takes only what
# they leave of the cores (the browser tests wait on the browser more than they compute). As root,
# at the lowest there is (SCHED_IDLE), which takes a core only while nothing else wants it, so that
# a page's or a program's timer is not kept waiting behind a compiler on a machine of two cores;
# else at nice 10 (only root may raise a priority again once it waits for it). Its output is kept
# and printed when it is waited for.
background_name=""
background_pid=""
background_dir=""  # the build folder it makes, whose programs may run while it does
# in_background NAME DIR COMMAND...: starts it (one at a time).
in_background() {
  background_name=$1 background_dir=$2
  shift 2
  echo "test: --- $background_name (beside the stages that follow, at a lower priority)"
  # A process group of its own (monitor mode), so that a run that ends early ends it too.
  set -m
  (
    if [ "$(id -u)" = 0 ]; then chrt --idle -p 0 "$BASHPID"; else renice -n 10 -p "$BASHPID" > /dev/null; fi
    times_file=$(mktemp)  # its own: the stages it runs beside read theirs meanwhile
    report=()
    status=0
    stage "$background_name" "$@" > "$TMPDIR/background.log" 2>&1 || status=$?
    printf '%s\n' "${report[@]}" > "$TMPDIR/background.line"
    rm -f "$times_file"
    exit "$status"
  ) &
  background_pid=$!
  set +m
}
# wait_for_background: waits for it, prints its output and notes its times; its status is the stage's.
wait_for_background() {
  local status=0 line
  # Nothing runs beside it now: on a busy machine the lower priority would leave it next to nothing
  # of the cores. (Raising a priority again takes root.) Those it starts from now on inherit it.
  local pid
  for pid in $(pgrep -g "$background_pid"); do chrt --other -a -p 0 "$pid" 2>/dev/null || true; done
  renice -n 0 -g "$background_pid" > /dev/null 2>&1 || true
  wait "$background_pid" || status=$?
  background_pid=""
  background_dir=""
  cat "$TMPDIR/background.log"
  line=$(cat "$TMPDIR/background.line" 2>/dev/null) || line="$background_name  FAILED (no times)"
  report+=("$line (beside)")
  return "$status"
}

# ---- Programs left running ---------------------------------------------------------------------

# Test runs make their temporary folders here, so the copies of the programs that tests run from
# their own folders are found below too. Removed however the run ends (the report's trap).
export TMPDIR
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-tests.XXXXXX")
tests_tmp=$TMPDIR
chmod 1777 "$TMPDIR"  # as /tmp: tests that drop their privileges use it too
# Pids of the programs built here (or copies a test made) that are running.
ours_running() {
  local exe target pid
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    # A build in the background lists the tests of the programs it links by running them.
    [ -n "$background_dir" ] && case "$target" in "$root/$background_dir"/*) continue ;; esac
    case "$target" in
      "$root"/build-*/* | "$TMPDIR"/*) pid=${exe#/proc/}; echo "${pid%/exe}" ;;
    esac
  done
}
# After each suite: none of them may still run (one that is ending gets ten seconds, which a
# sanitized program's exit on a loaded machine can take). Those that do are named with their
# command lines and ended.
check_nothing_left() {
  local pids pid
  for _ in $(seq 1 100); do
    pids=$(ours_running)
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  echo "test: FAILED: programs of ours were still running after the $1 suite (now ended):"
  for pid in $pids; do
    echo "  $pid: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    kill -KILL "$pid" 2>/dev/null || true
  done
  return 1
}

# ---- Suites ------------------------------------------------------------------------------------

stage "setup" bash scripts/setup.sh --test

jobs=$(nproc)
# Most tests wait on processes, sockets and timers more than they compute: twice as many as there
# are cores keep the cores busy (a browser test counts as two).
test_jobs=$(( 2 * jobs ))
# build DIR TYPE FLAGS [OPTION ...] [-- TARGET ...]: configures DIR with the build type, its
# compiler flags and the options, and builds it (those targets only, when named). Line tables
# (-g1) are all that stack traces and sanitizer reports need; full debug information costs a third
# of the build.
build() {
  local dir=$1 type=$2 flags=$3 upper options=() targets=()
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=(--target "$@")
  upper=$(echo "$type" | tr '[:lower:]' '[:upper:]')
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "-DCMAKE_C_FLAGS_$upper=$flags" \
    "-DCMAKE_CXX_FLAGS_$upper=$flags" -DKS_BUILD_TESTS=ON -DKS_TRAY=ON "${options[@]}" &&
    cmake --build "$dir" -j "$jobs" "${targets[@]}"
}
# A test that fails once on a loaded machine gets one more run; a real fault fails both. Every test
# that needed its second run is named, so that a test that is not steady under load is seen.
run_tests() {
  local dir=$1 failed_log status=0 first passed
  shift
  failed_log=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed_log"
  ctest --test-dir "$dir" -j "$test_jobs" --no-tests=error --output-on-failure --timeout 300 "$@" || status=$?
  [ "$status" = 0 ] && return 0
  [ -s "$failed_log" ] || return "$status"
  first=$(cut -d: -f2- "$failed_log" | sort)
  echo "test: failed at their first run, run once more:" $first
  status=0
  ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 300 --rerun-failed "$@" || status=$?
  # Those of the first failures that the second run no longer lists.
  passed=$(comm -23 <(echo "$first") <(cut -d: -f2- "$failed_log" 2>/dev/null | sort))
  [ "$status" = 0 ] && passed=$first
  if [ -n "$passed" ]; then
    echo "test: NEEDED THEIR RETRY (passed at the second run):" $passed
    retried+=("$dir: $(echo $passed)")
  fi
  return "$status"
}

# The main command's build (build/) compiles the programs with the very flags of the optimised
# build: a compiler cache of this run's own lets it take those objects instead of compiling them
# twice. The cache keys on the dependencies a compile reports (no second preprocessor run) and not
# on the build folder, which only the objects' debug information names.
export CCACHE_DIR=$TMPDIR/ccache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1 \
  CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cached=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Every C++ test runs once, in the sanitizer build below: a second run in this build would check
# less than that one and cost as much again. This build has the programs, the benchmarks and the
# browser tests, which test the page, not the C++ code's memory use.
stage "optimised: build" build build-test RelWithDebInfo "-O2 -g1 -DNDEBUG" \
  -DKS_BUILD_BENCH=ON -DKS_TEST_PROGRAMS=OFF -DKS_SANITIZE=OFF -DKS_TSAN=OFF -DKS_FUZZ=OFF "${cached[@]}"

# With clang and the fuzzer's coverage in every library (KS_FUZZ), so that the fuzz targets are
# built here too and nothing is compiled twice; clang's UndefinedBehaviorSanitizer also checks
# conversions of floating-point values that do not fit. The libraries and programs at -O1, as
# libFuzzer wants them (unoptimised, a parser runs a thousand times slower under its coverage);
# the tests' own code, most of the build, unoptimised and without the coverage, which only the
# fuzzer reads (tests/CMakeLists.txt). Assertions stay on. Built while the browser tests and the
# main command run, which leave most of the cores idle.
in_background "ASan+UBSan: build" build-asan build build-asan Debug "-O1 -g1" -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKS_BUILD_BENCH=OFF -DKS_SANITIZE=OFF -DKS_TSAN=OFF -DKS_FUZZ=ON

stage "optimised: browser tests" run_tests build-test
check_nothing_left optimised

# The main command as a user meets it (it builds build/), on a link between two network namespaces;
# making those takes root.
if [ "$(id -u)" = 0 ]; then
  stage "main command over a link" env CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache \
    bash tests/system/main_command_over_a_link.sh
  check_nothing_left "main command"
else
  echo "test: --- main command over a link: left out (making network namespaces takes root)"
fi

wait_for_background

# Races: the test programs of the libraries that run threads, under ThreadSanitizer, built with
# clang (in half the time gcc takes) while the sanitizer build's tests run. -O1 builds in half the
# time of -O2; the race detector checks the memory accesses left at either. The tests' own code
# unoptimised.
tsan_areas=(net node proc hub_core hub_api hub_config sender receiver audio)
in_background "TSan: build" build-tsan build build-tsan RelWithDebInfo "-O1 -g1 -DNDEBUG" -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKS_BUILD_BENCH=OFF -DKS_SANITIZE=OFF -DKS_TSAN=ON -DKS_FUZZ=OFF \
  -- "${tsan_areas[@]/#/test_}"

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp ${LSAN_OPTIONS:-}"
stage "ASan+UBSan: tests" run_tests build-asan
check_nothing_left ASan+UBSan

# Every parser that takes bytes from the network or a file, fuzzed briefly from its seed corpus.
stage "fuzz" env KS_JOBS="$jobs" KS_FUZZ_BUILD=build-asan bash scripts/fuzz.sh 5
check_nothing_left fuzz

wait_for_background
tsan_labels=$(IFS='|'; echo "${tsan_areas[*]}")
# The tests through a PipeWire server are left out: PipeWire's ALSA plugin takes its own thread
# loop's lock and ALSA's in an order ThreadSanitizer cannot follow into the uninstrumented
# libraries, so it reports their internals, not ours (our side of that device runs in AlsaNull).
# The pool tests count the process's threads, and the race detector starts one of its own.
export TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
stage "TSan: tests" run_tests build-tsan -L "^(${tsan_labels})\$" -E '^(AlsaPipeWire|HttpServerPool)\.'
check_nothing_left TSan
