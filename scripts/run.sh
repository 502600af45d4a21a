#!/usr/bin/env bash
# Installs what building and running need, builds the programs in build/ and runs the launcher,
# Kestrune, which starts a hub, a receiver and a sender on this machine's network, prints the
# dashboard's address and opens it in the browser when there is a desktop. With --build-only it
# ends once the programs are built, starting nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--isolated] [launcher options]
       bash scripts/run.sh --build-only

Installs the packages that building and running need (scripts/packages.run), builds the programs
in build/ and starts the launcher build/bin/Kestrune: a hub, a receiver and a sender on this
machine's network. It prints the dashboard's address (this machine's LAN address, reachable from
the other machines too) and opens it in the browser when there is a desktop. Without a sound card
the sender and receiver use virtual test-tone and null devices. Ctrl-C stops everything.

  --isolated   run everything in a network namespace with only a loopback interface: nothing
               is announced on or reachable from the network, the dashboard address works only
               inside that namespace, and no browser is opened
  --build-only install and build, then end: nothing is started (a machine that is to run some
               of the programs by hand, such as a second machine's receiver: build/bin/)
  --help       this text

The launcher's options (build/bin/Kestrune --help) are passed on: --no-sender, --no-receiver,
--no-browser, --browser, --verbose, --http-port N, --udp-port N.

The programs' settings, node identities and recordings are kept in ~/.config/kestrune
($XDG_CONFIG_HOME/kestrune when that is set): build/bin/config links there, so removing build/
keeps them.
EOF
}

# The options are checked before anything is installed or built: a typo must not cost a build.
# These are the launcher's own (Kestrune --help).
bad_usage() {
  echo "run: $1" >&2
  echo "Usage: bash scripts/run.sh [--isolated] [launcher options] | --build-only   (--help for more)" >&2
  exit 2
}
isolated=0
build_only=0
args=()
while [ $# -gt 0 ]; do
  a=$1
  shift
  case "$a" in
    --isolated) isolated=1 ;;
    --build-only) build_only=1 ;;
    -h | --help) usage; exit 0 ;;
    --no-sender | --no-receiver | --no-browser | --browser | --verbose) args+=("$a") ;;
    --http-port | --udp-port)
      [ $# -gt 0 ] || bad_usage "missing value for $a"
      [[ "$1" =~ ^[0-9]{1,5}$ ]] && [ "$((10#$1))" -ge 1 ] && [ "$((10#$1))" -le 65535 ] ||
        bad_usage "$a takes a port from 1 to 65535, not '$1'"
      args+=("$a" "$1")
      shift
      ;;
    *) bad_usage "unknown option $a" ;;
  esac
done
# What starts nothing takes no option about what it would start.
if [ "$build_only" = 1 ] && { [ "$isolated" = 1 ] || [ ${#args[@]} -gt 0 ]; }; then
  bad_usage "--build-only starts nothing, so it takes no other option"
fi

# The programs keep their settings, identities and recordings in the folder `config` beside them;
# here that is a link to the user's folder, so that cleaning the build (rm -rf build) keeps them.
settings=${XDG_CONFIG_HOME:-}
[ "${settings#/}" != "$settings" ] || settings=$HOME/.config
settings=$settings/kestrune
keep_settings_outside_build() {
  local beside=build/bin/config
  mkdir -p "$settings" build/bin
  if [ -d "$beside" ] && [ ! -L "$beside" ]; then
    # A folder from a run before the settings moved out of the build: its files move over, unless
    # the user's folder has settings of its own, when it is kept aside.
    if [ -z "$(ls -A "$settings")" ]; then
      cp -a "$beside"/. "$settings"/ && rm -rf "$beside"
    else
      mv "$beside" "$beside.earlier"
      echo "run: $settings already holds settings; those of build/bin/config are kept in $beside.earlier"
    fi
  fi
  ln -sfn "$settings" "$beside"
  echo "run: settings, identities and recordings are kept in $settings"
}

bash scripts/setup.sh
# This folder holds the programs only: every option the build depends on is stated. Line tables
# (-g1) are all a crash's stack trace needs; full debug information costs a third of the build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF \
  -DKS_SANITIZE=OFF -DKS_TSAN=OFF -DKS_FUZZ=OFF -DKS_TRAY=ON
cmake --build build -j "$(nproc)"
keep_settings_outside_build
if [ "$build_only" = 1 ]; then
  echo "run: built; the programs are in $(pwd)/build/bin (nothing was started)"
  exit 0
fi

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
