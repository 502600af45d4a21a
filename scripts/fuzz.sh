#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; -O1 with line tables, as libFuzzer is meant to be built) in
# build-fuzz and runs each one in a loopback-only network namespace, as many at once as there are
# cores (KS_JOBS), starting from the seed corpus that fuzz_seeds writes and from what earlier runs
# found.
#
#   bash scripts/fuzz.sh [SECONDS]       each target for SECONDS (default 5)
#   KS_FUZZ_RUNS=N bash scripts/fuzz.sh  each target for N executions instead
#   KS_FUZZ_TARGETS="dns_reader ws_frames" bash scripts/fuzz.sh     only these
#
#   KS_FUZZ_BUILD=DIR bash scripts/fuzz.sh  in DIR, a build configured already with clang and
#                                          KS_FUZZ=ON (scripts/test.sh's build-asan), as it is
#
# A crashing input is kept as <build>/crashes/<target>-crash-...; the log of each target is
# <build>/logs/<target>.log. Exit status 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
dir=${KS_FUZZ_BUILD:-build-fuzz}
jobs=${KS_JOBS:-$(nproc)}

if [ -n "${KS_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<< "$KS_FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    [ "$name" = seeds ] || targets+=("$name")
  done
fi

if [ -z "${KS_FUZZ_BUILD:-}" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DKS_FUZZ=ON -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF \
    -DKS_SANITIZE=OFF -DKS_TSAN=OFF > /dev/null
elif ! grep -qx 'KS_FUZZ:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz: $dir is not a build configured with KS_FUZZ=ON" >&2
  exit 2
fi
cmake --build "$dir" -j "$jobs" --target fuzz_seeds "${targets[@]/#/fuzz_}"

rm -rf "$dir/seeds"
"$dir/bin/fuzz_seeds" "$dir/seeds"
mkdir -p "$dir/crashes" "$dir/logs"
if [ -n "${KS_FUZZ_RUNS:-}" ]; then limit=(-runs="$KS_FUZZ_RUNS"); else limit=(-max_total_time="$seconds"); fi

fuzz() {
  local t=$1
  mkdir -p "$dir/corpus/$t" "$dir/seeds/$t"
  tests/netns_run.sh "$dir/bin/fuzz_$t" "${limit[@]}" -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/$t-" "$dir/corpus/$t" "$dir/seeds/$t" > "$dir/logs/$t.log" 2>&1
  echo $? > "$dir/logs/$t.status"
}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  fuzz "$t" &
  running=$((running + 1))
done
wait

failed=0
for t in "${targets[@]}"; do
  log="$dir/logs/$t.log"
  if [ "$(cat "$dir/logs/$t.status")" = 0 ]; then result=ok; else result=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz_$t: $result, ${runs:-?} executions"
  [ "$result" = ok ] || tail -40 "$log"
done
exit "$failed"
