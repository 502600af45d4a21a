#!/bin/sh
# The HTTP server (with the limits every server of the system has) under a crowd of slow
# connections from several addresses, while another address asks "/api/health" and loads the
# dashboard: bench_http_slow_clients's figures, server and load both pinned to CPUs 0 and 1,
# inside a loopback-only network namespace.
#
#   bench/http_slow_clients.sh [build folder (build-test)] [slow connections (500)] [addresses (5)] [seconds (20)]
set -eu
build=$(cd "${1:-build-test}" && pwd)
slow=${2:-500}
addresses=${3:-5}
seconds=${4:-20}
# Again inside a loopback-only network namespace of its own.
[ -n "${KS_IN_NETNS:-}" ] || exec "$(dirname "$0")/../tests/netns_run.sh" "$0" "$build" "$slow" "$addresses" "$seconds"

work=$(mktemp -d /tmp/ks_http_slow_XXXXXX)
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server, fed nothing on standard input until the end.
mkfifo "$work/in"
taskset -c 0,1 "$build/bin/bench_http_server" --serve <"$work/in" >"$work/server.out" &
server_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^port / {print $2}' "$work/server.out")

echo "machine load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs; server and clients on CPUs 0,1"
taskset -c 0,1 "$build/bin/bench_http_slow_clients" "$port" "$server_pid" "$slow" "$addresses" "$seconds"
