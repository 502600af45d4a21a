#!/usr/bin/env bash
# Installs what building and running need, builds the programs in build/ and runs the launcher,
# Kestrune, which starts a hub, a receiver and a sender on this machine's network, prints the
# dashboard's address and opens it in the browser when there is a desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--isolated] [launcher options]

Installs the packages that building and running need (scripts/packages.run), builds the programs
in build/ and starts the launcher build/bin/Kestrune: a hub, a receiver and a sender on this
machine's network. It prints the dashboard's address (this machine's LAN address, reachable from
the other machines too) and opens it in the browser when there is a desktop. Without a sound card
the sender and receiver use virtual test-tone and null devices. Ctrl-C stops everything.

  --isolated   run everything in a network namespace with only a loopback interface: nothing
               is announced on or reachable from the network, the dashboard address works only
               inside that namespace, and no browser is opened
  --help       this text

Other options go to the launcher (build/bin/Kestrune --help), e.g. --no-sender, --no-browser,
--http-port N, --udp-port N.
EOF
}

isolated=0
args=()
for a in "$@"; do
  case "$a" in
    --isolated) isolated=1 ;;
    -h | --help) usage; exit 0 ;;
    *) args+=("$a") ;;
  esac
done

bash scripts/setup.sh
# This folder holds the programs only: every option the build depends on is stated.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF \
  -DKS_SANITIZE=OFF -DKS_TSAN=OFF -DKS_FUZZ=OFF -DKS_TRAY=ON
cmake --build build -j "$(nproc)"

if ! grep -q '^ *[0-9]' /proc/asound/cards 2>/dev/null; then
  export KS_AUDIO_BACKEND=virtual
  echo "run: no sound card found; using virtual audio devices"
fi
if [ "$isolated" = 1 ]; then
  echo "run: isolated: the dashboard below is reachable only inside this run's network namespace"
  exec tests/netns_run.sh build/bin/Kestrune --no-browser "${args[@]}"
fi
# A browser can only be opened on a desktop.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  args=(--no-browser "${args[@]}")
fi
exec build/bin/Kestrune "${args[@]}"
