#!/bin/bash
# The main command as a user meets it, on a network of its own: two network namespaces joined by a
# veth link stand for this machine and another one on its LAN.
#
#   tests/system/main_command_over_a_link.sh [CHECKOUT]     (as root; CHECKOUT: this one)
#
# 1. `bash scripts/run.sh --build-only` in CHECKOUT, inside the first namespace (10.78.0.1): it
#    must end with status 0 once build/bin holds the programs, having started none of them.
# 2. `bash scripts/run.sh` there: it must print a dashboard address on the link, and chromium in
#    the second namespace (10.78.0.2) must load that dashboard and show the hub's sender and
#    receiver.
# 3. `bash scripts/run.sh --isolated` there: the address printed is loopback, the dashboard
#    answers inside its own namespace and cannot be reached over the link.
# The first run builds CHECKOUT's build/ (minutes on a fresh clone). Everything started is ended
# and both namespaces are removed. Exit 0 when all hold, 1 otherwise.
set -u
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces"; exit 1; }
if [ -z "${KS_MAIN_LINK_PRIVATE:-}" ]; then
  # A network and a mount namespace of our own: the veth pair, the namespaces' names under
  # /run/netns and the link's addresses are private to this run, so that another run on the same
  # machine (or one killed before it could clean up) can not stand in its way.
  export KS_MAIN_LINK_PRIVATE=1
  exec unshare -n -m --propagation private /bin/bash "$0" "$@"
fi
mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns || { echo "cannot mount a private /run/netns"; exit 1; }
here=$(cd "$(dirname "$0")/../.." && pwd)
checkout=$(cd "${1:-$here}" && pwd)
source "$here/tests/system/dashboard_address.sh"
work=$(mktemp -d)
ns1=ksmain1
ns2=ksmain2
pid=""

# The main command keeps its settings in the user's folder: a home of the test's own.
export HOME=$work/home
unset XDG_CONFIG_HOME
mkdir -p "$HOME"
[ -d "$here/tests/web/node_modules/playwright-core" ] || { echo "needs bash scripts/setup.sh --test in $here"; exit 1; }

# Ends the run.sh started last (it has become the launcher) and anything else in the namespace.
stop_run() {
  local left
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  for _ in $(seq 1 150); do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  left=$(ip netns pids "$ns1" 2>/dev/null)
  [ -n "$left" ] && kill -KILL $left 2>/dev/null
  [ -n "$pid" ] && wait "$pid" 2>/dev/null
  pid=""
}
cleanup() {
  stop_run
  ip netns del "$ns1" 2>/dev/null
  ip netns del "$ns2" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns1" && ip netns add "$ns2" || exit 1
ip link add ksmain-a type veth peer name ksmain-b || exit 1
ip link set ksmain-a netns "$ns1"
ip link set ksmain-b netns "$ns2"
ip -n "$ns1" addr add 10.78.0.1/24 dev ksmain-a
ip -n "$ns2" addr add 10.78.0.2/24 dev ksmain-b
for ns in "$ns1" "$ns2"; do ip -n "$ns" link set lo up; done
ip -n "$ns1" link set ksmain-a up
ip -n "$ns2" link set ksmain-b up
ip -n "$ns1" route add 224.0.0.0/4 dev ksmain-a

# Starts `bash scripts/run.sh ARGS` in the first namespace, with no desktop, and sets `url` to
# the dashboard address it prints.
start_run() {
  local log=$work/run$1.log
  shift
  (cd "$checkout" && exec env -u DISPLAY -u WAYLAND_DISPLAY ip netns exec "$ns1" bash scripts/run.sh "$@") \
    >"$log" 2>&1 </dev/null &
  pid=$!
  url=$(dashboard_address "$log" "$pid")
  echo "run.sh $*: dashboard address: ${url:-none}"
  [ -n "$url" ] || { tail -30 "$log"; return 1; }
}

failed=0
fail() { echo "FAIL: $*"; failed=1; }

echo "--- bash scripts/run.sh --build-only"
(cd "$checkout" && exec env -u DISPLAY -u WAYLAND_DISPLAY ip netns exec "$ns1" bash scripts/run.sh --build-only) \
  >"$work/build-only.log" 2>&1 </dev/null &
pid=$!
end=$(( SECONDS + 1800 ))  # a build from nothing takes a while
while [ "$SECONDS" -le "$end" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.5; done
if kill -0 "$pid" 2>/dev/null; then
  fail "run.sh --build-only did not end within 30 minutes"
  stop_run
else
  status=0
  wait "$pid" || status=$?
  pid=""
  tail -1 "$work/build-only.log"
  [ "$status" = 0 ] || { tail -30 "$work/build-only.log"; fail "run.sh --build-only ended with status $status"; }
  for program in ks_hub ks_sender ks_receiver ks_align Kestrune; do
    [ -x "$checkout/build/bin/$program" ] || fail "run.sh --build-only did not build $program"
  done
  left=$(ip netns pids "$ns1")
  [ -z "$left" ] || fail "run.sh --build-only left processes running: $(ps -o args= -p $left | tr '\n' ';')"
  grep -q "Dashboard" "$work/build-only.log" && fail "run.sh --build-only started the launcher"
fi

echo "--- bash scripts/run.sh (the machine's network)"
if start_run 1; then
  case "$url" in http://10.78.0.1:*) ;; *) fail "the address is not the machine's address on the link" ;; esac
  shot=$checkout/build/dashboard-over-a-link.png
  ip netns exec "$ns2" node "$here/tests/web/open_dashboard.mjs" "$url" "$shot" || fail "the dashboard did not load over the link"
  echo "screenshot: $shot"
else
  fail "run.sh printed no dashboard address"
fi
stop_run

echo "--- bash scripts/run.sh --isolated"
if start_run 2 --isolated; then
  [ "$url" = "http://127.0.0.1:4466/" ] || fail "the isolated form printed $url"
  grep -q "reachable only inside" "$work/run2.log" || fail "the isolated form does not say where its dashboard is"
  health=$(nsenter -t "$pid" -n curl -s --max-time 10 "http://127.0.0.1:4466/api/health")
  echo "health inside its namespace: $health"
  case "$health" in *'"ok":true'*) ;; *) fail "the dashboard does not answer inside the isolated namespace" ;; esac
  if ip netns exec "$ns2" curl -s --max-time 5 -o /dev/null "http://10.78.0.1:4466/api/health"; then
    fail "the isolated dashboard is reachable over the link"
  fi
else
  fail "run.sh --isolated printed no dashboard address"
fi
stop_run

[ "$failed" = 0 ] && echo "OK"
exit "$failed"
