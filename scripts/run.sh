#!/usr/bin/env bash
# Sets up, builds and runs the launcher, Kestrune, which starts a hub, a receiver and a sender on
# this machine, keeps them running and prints where the dashboard is. Where there is no sound card
# the sender and receiver use the virtual test-tone and null devices. Everything runs in a network
# namespace that has only a loopback interface, so nothing is announced on the machine's network;
# pass --host-network to run on the real network instead. Other arguments go to Kestrune
# (e.g. --no-sender, --http-port 8080; see build/bin/Kestrune --help).
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
host_network=0
in_netns=0
for a in "$@"; do
  case "$a" in
    --host-network) host_network=1 ;;
    --in-netns) in_netns=1 ;;
    *) args+=("$a") ;;
  esac
done

if [ "$in_netns" = 0 ]; then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF
  cmake --build build -j "$(nproc)"
  if [ "$host_network" = 1 ]; then
    exec "$0" --in-netns "${args[@]}"
  fi
  # Inside the namespace no browser could reach anything but the namespace itself.
  exec tests/netns_run.sh "$0" --in-netns --no-browser "${args[@]}"
fi

if ! grep -q '^ *[0-9]' /proc/asound/cards 2>/dev/null; then
  export KS_AUDIO_BACKEND=virtual
  echo "run: no sound card found; using virtual audio devices"
fi
exec build/bin/Kestrune "${args[@]}"
