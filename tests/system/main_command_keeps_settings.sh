#!/bin/bash
# Cleaning the build keeps what the user made: `bash scripts/run.sh`, a route made on its hub,
# `rm -rf build`, `bash scripts/run.sh` again: the route, the hub's configuration and every node's
# identity are still there.
#
#   tests/system/main_command_keeps_settings.sh [CHECKOUT]     (CHECKOUT: this one)
#
# Works on a copy of CHECKOUT's files (its own build/ is left alone) with a home folder of its own,
# inside a loopback-only network namespace. The copy is built twice, the second time from nothing:
# with CMAKE_CXX_COMPILER_LAUNCHER=ccache (and CMAKE_C_COMPILER_LAUNCHER) in the environment the
# second build takes seconds. Exit 0 when everything is kept, 1 otherwise.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
[ -n "${KS_IN_NETNS:-}" ] || exec "$here/tests/netns_run.sh" "$0" "$@"
source "$here/tests/system/dashboard_address.sh"
checkout=$(cd "${1:-$here}" && pwd)
work=$(mktemp -d)
src=$work/src
export HOME=$work/home
unset XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY
export KS_AUDIO_BACKEND=virtual  # the same inputs in both runs, whatever sound cards there are
settings=$HOME/.config/kestrune
mkdir -p "$src" "$HOME"
pid=""

stop_run() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}
cleanup() {
  stop_run
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The checkout's files as git sees them, edits included, without any build folder.
(cd "$checkout" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - 2>/dev/null) |
  tar -xf - -C "$src" || { echo "could not copy $checkout"; exit 1; }

# Starts `bash scripts/run.sh` in the copy and sets `url` to the dashboard address it prints.
start_run() {
  local log=$work/run$1.log
  (cd "$src" && exec bash scripts/run.sh --no-browser) >"$log" 2>&1 </dev/null &
  pid=$!
  url=$(dashboard_address "$log" "$pid")
  echo "run $1: dashboard ${url:-none}"
  [ -n "$url" ] || { tail -30 "$log"; return 1; }
}

# Prints "hub=<uuid> receiver=<uuid> sender=<uuid> senders='<uuid> ...'" once the hub has heard
# its receiver and its senders (one per input; up to a minute), else nothing.
nodes() {
  local status
  for _ in $(seq 1 600); do
    status=$(curl -s --max-time 5 "${url}api/status")
    python3 - "$status" <<'EOF' && return 0
import json, sys
try:
    s = json.loads(sys.argv[1])
except ValueError:
    sys.exit(1)
def heard(role):
    return sorted(n["uuid"] for n in s.get(role, []) if n.get("state") not in (None, "absent"))
senders, receivers = heard("senders"), heard("receivers")
if len(senders) < 2 or not receivers:  # the virtual set-up has two inputs
    sys.exit(1)
if s["hub"]["ha"]["role"] != "leader":  # the hub takes edits once it knows that it leads
    sys.exit(1)
print("hub=%s receiver=%s sender=%s senders='%s'" % (s["hub"]["uuid"], receivers[0], senders[0], " ".join(senders)))
EOF
    sleep 0.1
  done
}

# The route's receiver and taps (sender -> receiver, channel 0) as the hub's configuration holds
# them, or nothing. (The hub adds the receiver's name once it has heard it.)
route_in_config() {
  curl -s --max-time 5 "${url}api/config" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
for r in doc.get("routes", []):
    if r.get("receiver_uuid") == sys.argv[1] and sys.argv[2] in json.dumps(r.get("taps")):
        print(json.dumps({"receiver_uuid": r["receiver_uuid"], "taps": r["taps"]}, sort_keys=True))
' "$1" "$2"
}

identities() { (cd "$settings" 2>/dev/null && grep -H . kestrune_id_* 2>/dev/null); }

echo "--- bash scripts/run.sh"
start_run 1 || exit 1
first=$(nodes)
echo "nodes: ${first:-not heard}"
[ -n "$first" ] || { tail -30 "$work/run1.log"; exit 1; }
eval "$first"
answer=$(curl -s --max-time 5 -X POST -d "{\"receiver_uuid\":\"$receiver\",\"sender_uuid\":\"$sender\",\"channel\":0}" \
  "${url}api/select_channel")
echo "route made: $answer"
route1=$(route_in_config "$receiver" "$sender")
[ -n "$route1" ] || fail "the route is not in the hub's configuration"
stop_run
ids1=$(identities)
[ -L "$src/build/bin/config" ] || fail "build/bin/config is not a link to the settings folder"
[ -f "$settings/kestrune_hub.json" ] || fail "no hub configuration in $settings"
[ -n "$ids1" ] || fail "no identities in $settings"
grep -q "kept in $settings" "$work/run1.log" || fail "run.sh does not say where the settings are"

echo "--- rm -rf build"
rm -rf "$src/build"

echo "--- bash scripts/run.sh again"
start_run 2 || exit 1
second=$(nodes)
echo "nodes: ${second:-not heard}"
[ "$second" = "$first" ] || fail "the nodes' identities changed: '$first' then '$second'"
route2=$(route_in_config "$receiver" "$sender")
[ -n "$route2" ] && [ "$route2" = "$route1" ] || fail "the route is gone: '$route1' then '$route2'"
stop_run
[ "$(identities)" = "$ids1" ] || fail "the identity files changed"

[ "$failed" = 0 ] && echo "OK"
exit "$failed"
