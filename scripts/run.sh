#!/usr/bin/env bash
# Sets up, builds and runs the main job: a hub, a receiver and a sender on this machine. Where
# there is no sound card the sender and receiver use the virtual test-tone and null devices.
# Everything runs in a network namespace that has only a loopback interface, so nothing is
# announced on the machine's network; pass --host-network to run on the real network instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--in-netns" ]; then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF
  cmake --build build -j "$(nproc)"
  if [ "${1:-}" = "--host-network" ]; then
    exec "$0" --in-netns
  fi
  exec tests/netns_run.sh "$0" --in-netns
fi

bin=$root/build/bin
if ! grep -q '^ *[0-9]' /proc/asound/cards 2>/dev/null; then
  export KS_AUDIO_BACKEND=virtual
  echo "run: no sound card found; using virtual audio devices"
fi

logs=$root/build/run-logs
mkdir -p "$logs"
pids=()
stop_all() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  wait
}
trap stop_all EXIT INT TERM

# The hub logs to this terminal; the sender and receiver log to files (without a terminal they
# print lines, not their status screens).
start() {
  local name=$1 log=$2; shift 2
  if [ ! -x "$bin/$name" ]; then
    echo "run: $name is not built yet; skipped"
    return
  fi
  echo "run: starting $name $*${log:+ (log in $log)}"
  if [ -n "$log" ]; then
    "$bin/$name" "$@" < /dev/null > "$log" 2>&1 &
  else
    "$bin/$name" "$@" < /dev/null &
  fi
  pids+=($!)
}

start ks_hub ""
start ks_sender "$logs/ks_sender.log" --hub 127.0.0.1:4465
start ks_receiver "$logs/ks_receiver.log" --hub 127.0.0.1:4465 127.0.0.1
if [ ${#pids[@]} -eq 0 ]; then
  echo "run: nothing to run"
  exit 0
fi
echo "run: running; press Ctrl-C to stop"
wait
