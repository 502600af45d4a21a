#!/bin/sh
# Requests per second and CPU per request of the real hub's HTTP answers beside nginx serving the
# very same bytes as static files (one worker, keep-alive off), under the same wrk load in the same
# run, inside a loopback-only network namespace. The hub is ks_hub itself (a copy in a folder of
# the run, with its own configuration) with a studio of nodes reporting to it as the programs do
# (bench_hub_nodes: half senders, half receivers each routed to a sender, every node reporting
# every 50 ms): first 50 nodes, then 1000. Cases for each studio: "/api/health" and "/api/status";
# nginx serves what the hub answered there just before the case (so the same size, the levels and
# ages of that moment). The nodes keep reporting through every run, nginx's included, so both
# servers share the machine with the same work. Both servers take a connection only once its
# request has arrived (nginx's "deferred", as ours always does). Rounds alternate which server is
# measured first.
#
# Requests per second count only 2xx answers; wrk's non-2xx answers and socket errors are counted
# apart and printed, never as work, and a run with any non-2xx answer makes the script end with
# status 1. The hub's CPU per request leaves out what it spends on its nodes' reports: its CPU at
# rest with the same nodes, measured over the same time before the rounds. Also printed for each
# studio: the hub's resident memory (VmRSS) and threads at rest, at the peak of the rounds and once
# the burst is over (its thread count back at rest, at most 90 s later, and its pool threads' idle
# time after that). Prints each case per round and, after the last round, the spread of each
# figure.
#
# KS_BENCH_HUB=<path> measures that hub program in place of the build folder's; KS_BENCH_STUDIOS
# lists the studios' sizes ("50 1000").
#
#   bench/http_vs_nginx.sh [build folder (build-test)] [seconds per run (10)] [wrk connections (16)] [rounds (3)]
#
# The load tool is one client address, and the hub serves at most 32 connections from one address
# at once (503 beyond; a connection whose answer has gone out no longer counts): up to 32 wrk
# connections are all answered.
#
# Pin it as the figures are meant: taskset -c 0,1 bench/http_vs_nginx.sh build-test 10 16 3
# Needs the Debian packages nginx-light, wrk and curl (scripts/packages.test).
set -eu
build=$(cd "${1:-build-test}" && pwd)
seconds=${2:-10}
connections=${3:-16}
rounds=${4:-3}
# Again inside a loopback-only network namespace of its own.
[ -n "${KS_IN_NETNS:-}" ] || exec "$(dirname "$0")/../tests/netns_run.sh" "$0" "$build" "$seconds" "$connections" "$rounds"

work=$(mktemp -d /tmp/ks_http_bench_XXXXXX)
chmod 755 "$work"
hub_pid=""
nodes_pid=""
nginx_pid=""
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$nodes_pid" ] && kill "$nodes_pid" 2>/dev/null || true
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ticks=$(getconf CLK_TCK)
udp_port=4465
http_port=4466

# CPU ticks (user + system) of the given processes and all their threads.
cpu_ticks() {
  total=0
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    total=$((total + t))
  done
  echo "$total"
}

# A line of /proc/<pid>/status: its number.
proc_status() {
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}

# Runs wrk against $1 for the processes $2...; prints "2xx_requests/s cpu_seconds non_2xx
# socket_errors": the rate counts only 2xx answers, over the time wrk measured.
measure() {
  url=$1
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "$url")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v cpu="$(echo "$after $before $ticks" | awk '{printf "%.3f", ($1 - $2) / $3}')" '
    / requests in / { total = $1; d = $4; sub(/,$/, "", d)
      if (d ~ /ms$/) { sub(/ms$/, "", d); d /= 1000 } else if (d ~ /m$/) { sub(/m$/, "", d); d *= 60 } else sub(/s$/, "", d)
      secs = d }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { v = $i; sub(/,/, "", v); sock += v } }
    END { printf "%.1f %s %d %d\n", (total - bad) / secs, cpu, bad, sock }'
}

# nginx: one worker, no keep-alive, every answer of the hub as a static file under www/.
mkdir -p "$work/www/api" "$work/logs" "$work/hub/config"
nginx_port=18080
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  client_body_temp_path $work/logs;
  proxy_temp_path $work/logs;
  fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs;
  scgi_temp_path $work/logs;
  server {
    listen 127.0.0.1:$nginx_port deferred;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
nginx_procs="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

# The hub runs from a copy, so that its identity and configuration stay in the run's folder.
cp "${KS_BENCH_HUB:-$build/bin/ks_hub}" "$work/hub/ks_hub"

# Starts the hub and $1 nodes reporting to it; returns once the hub lists every node.
start_studio() {
  rm -f "$work/hub/config/kestrune_hub.json" "$work/nodes.in" "$work/nodes.out" "$work/peak.samples"
  (cd "$work/hub" && exec ./ks_hub --udp-port "$udp_port" --http-port "$http_port" \
    --config "$work/hub/config/kestrune_hub.json" </dev/null >"$work/hub.out" 2>"$work/hub.err") &
  hub_pid=$!
  for _ in $(seq 300); do grep -q 'Hub running.' "$work/hub.out" 2>/dev/null && break; sleep 0.1; done
  mkfifo "$work/nodes.in"
  "$build/bin/bench_hub_nodes" --nodes "$1" --udp-port "$udp_port" --http-port "$http_port" \
    <"$work/nodes.in" >"$work/nodes.out" &
  nodes_pid=$!
  exec 3>"$work/nodes.in"
  for _ in $(seq 1200); do grep -q '^ready ' "$work/nodes.out" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q '^ready ' "$work/nodes.out"; then
    echo "FAILED: the hub did not list $1 nodes within 120 s"
    cat "$work/hub.err"
    exit 1
  fi
  # A first answer of each kind, so that what it keeps belongs to the resting figures.
  curl -sf "http://127.0.0.1:$http_port/api/status" >/dev/null
  sleep 2
  rest_rss=$(proc_status "$hub_pid" VmRSS)
  rest_threads=$(proc_status "$hub_pid" Threads)
  # What the hub spends on its nodes' reports, over the time of one run.
  before=$(cpu_ticks "$hub_pid")
  sleep "$seconds"
  rest_cpu=$(echo "$(cpu_ticks "$hub_pid") $before $ticks" | awk '{printf "%.3f", ($1 - $2) / $3}')
}
stop_studio() {
  exec 3>&-
  wait "$nodes_pid" 2>/dev/null || true
  nodes_pid=""
  kill "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
  hub_pid=""
}

# Samples the hub's threads and resident memory every 0.2 s into peak.samples until stopped.
start_sampler() {
  (while kill -0 "$hub_pid" 2>/dev/null; do
    echo "$(proc_status "$hub_pid" Threads) $(proc_status "$hub_pid" VmRSS)"
    sleep 0.2
  done) >>"$work/peak.samples" 2>/dev/null &
  sampler_pid=$!
}
stop_sampler() {
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
}

# The hub's memory and threads at rest, at the peak of the rounds (the most threads sampled while
# it was under load, and VmHWM) and once the burst is over: when its thread count is back at rest
# (at most 90 s after the last round) and a further idle time of its pool threads (10 s) later.
memory_line() {
  peak_threads=$(awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }' "$work/peak.samples")
  peak_rss=$(proc_status "$hub_pid" VmHWM)
  waited=0
  while [ "$waited" -lt 90 ] && [ "$(proc_status "$hub_pid" Threads)" -gt "$rest_threads" ]; do
    sleep 1
    waited=$((waited + 1))
  done
  sleep 11
  waited=$((waited + 11))
  last_rss=$(proc_status "$hub_pid" VmRSS)
  last_threads=$(proc_status "$hub_pid" Threads)
  echo "$1 $rest_rss $rest_threads $peak_rss $peak_threads $last_rss $last_threads $waited" >>"$work/memory"
  awk -v name="$1" -v r="$rest_rss" -v rt="$rest_threads" -v p="$peak_rss" -v pt="$peak_threads" \
    -v l="$last_rss" -v lt="$last_threads" -v w="$waited" 'BEGIN {
    printf "hub memory, %s: at rest %.1f MB %d threads; at the peak %.1f MB %d threads; %d s after the rounds %.1f MB %d threads\n",
      name, r / 1024, rt, p / 1024, pt, w, l / 1024, lt }'
}

# The hub under load at $1, its threads and memory sampled; sets ours_rps, ours_cpu, ours_bad, ours_sock.
measure_hub() {
  start_sampler
  # shellcheck disable=SC2046
  set -- $(measure "http://127.0.0.1:$http_port$1" "$hub_pid")
  ours_rps=$1 ours_cpu=$2 ours_bad=$3 ours_sock=$4
  stop_sampler
}

# One case: the hub's answer at $2 as nginx's file $1; in odd rounds the hub is measured first, in
# even ones nginx. Appends a line to results.
compare() {
  name=$1
  path=$2
  curl -sf "http://127.0.0.1:$http_port$path" >"$work/www/api/$name"
  chmod a+r "$work/www/api/$name"
  bytes=$(wc -c <"$work/www/api/$name")
  if [ $((round % 2)) -eq 1 ]; then
    measure_hub "$path"
    # shellcheck disable=SC2046,SC2086
    set -- $(measure "http://127.0.0.1:$nginx_port/api/$name" $nginx_procs)
    nginx_rps=$1 nginx_cpu=$2 nginx_bad=$3 nginx_sock=$4
    order="hub first"
  else
    # shellcheck disable=SC2046,SC2086
    set -- $(measure "http://127.0.0.1:$nginx_port/api/$name" $nginx_procs)
    nginx_rps=$1 nginx_cpu=$2 nginx_bad=$3 nginx_sock=$4
    measure_hub "$path"
    order="nginx first"
  fi
  awk -v name="$name" -v bytes="$bytes" -v ors="$ours_rps" -v oc="$ours_cpu" -v rc="$rest_cpu" -v nrs="$nginx_rps" \
    -v nc="$nginx_cpu" -v s="$seconds" -v order="$order" -v ob="$ours_bad" -v os="$ours_sock" -v nb="$nginx_bad" \
    -v ns="$nginx_sock" 'BEGIN {
    on = ors * s; nn = nrs * s; hc = oc - rc; if (hc < 0.001) hc = 0.001
    printf "%s (%d bytes, %s)\n", name, bytes, order
    printf "  hub  : %8.0f 2xx/s  CPU %.2f cores (%.2f of it for the nodes)  %7.1f us CPU/request  %8.0f req/s per core  non-2xx %d  socket errors %d\n", ors, oc / s, rc / s, 1e6 * hc / on, ors / (hc / s), ob, os
    printf "  nginx: %8.0f 2xx/s  CPU %.2f cores  %7.1f us CPU/request  %8.0f req/s per core  non-2xx %d  socket errors %d\n", nrs, nc / s, 1e6 * nc / nn, nrs / (nc / s), nb, ns
    printf "  ratio hub/nginx: req/s %.2fx, req/s per core %.2fx\n", ors / nrs, (ors / (hc / s)) / (nrs / (nc / s))
    if (ob + nb > 0) printf "  ERRORS: non-2xx answers in this case; its figures do not count\n"
  }'
  awk -v name="$name" -v ors="$ours_rps" -v oc="$ours_cpu" -v rc="$rest_cpu" -v nrs="$nginx_rps" -v nc="$nginx_cpu" \
    -v s="$seconds" -v bad=$((ours_bad + nginx_bad)) -v sock=$((ours_sock + nginx_sock)) 'BEGIN {
    hc = oc - rc; if (hc < 0.001) hc = 0.001
    printf "%s %.1f %.3f %.3f %d %d\n", name, 1e6 * hc / (ors * s), ors / nrs, (ors / (hc / s)) / (nrs / (nc / s)), bad, sock }' \
    >>"$work/results"
}

: >"$work/results"
: >"$work/memory"
cases=""
for nodes in ${KS_BENCH_STUDIOS:-50 1000}; do
  start_studio "$nodes"
  echo "studio of $nodes nodes: hub at rest $(awk -v r="$rest_rss" 'BEGIN { printf "%.1f", r / 1024 }') MB, $rest_threads threads, $(awk -v c="$rest_cpu" -v s="$seconds" 'BEGIN { printf "%.2f", c / s }') cores for the nodes' reports"
  round=1
  while [ "$round" -le "$rounds" ]; do
    echo "round $round of $rounds: wrk -t2 -c$connections -d${seconds}s, Connection: close; machine load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs usable"
    compare "health-$nodes-nodes" /api/health
    compare "status-$nodes-nodes" /api/status
    round=$((round + 1))
  done
  memory_line "$nodes nodes"
  stop_studio
  cases="$cases health-$nodes-nodes status-$nodes-nodes"
done

echo "spread over $rounds round(s): hub CPU per request; req/s hub/nginx; req/s per core hub/nginx (min / median / max)"
for name in $cases; do
  awk -v name="$name" 'BEGIN { n = 0 } $1 == name { us[n] = $2; q[n] = $3; r[n] = $4; bad += $5; sock += $6; n++ }
    function sort(a, k,   i, j, t) { for (i = 1; i < k; i++) for (j = i; j > 0 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    END { sort(us, n); sort(q, n); sort(r, n)
      printf "  %-28s %8.1f / %8.1f / %8.1f us    %.2fx / %.2fx / %.2fx    %.2fx / %.2fx / %.2fx    non-2xx %d  socket errors %d\n", name, us[0], us[int((n - 1) / 2)], us[n - 1], q[0], q[int((n - 1) / 2)], q[n - 1], r[0], r[int((n - 1) / 2)], r[n - 1], bad, sock }' \
    "$work/results"
done
echo "hub memory (VmRSS, threads): at rest; at the peak of the rounds; once the burst is over"
awk '{ printf "  %-28s %6.1f MB %3d    %6.1f MB %3d    %6.1f MB %3d (%d s after the rounds)\n", $1 " " $2, $3 / 1024, $4, $5 / 1024, $6, $7 / 1024, $8, $9 }' \
  "$work/memory"
if awk '$5 > 0 { bad = 1 } END { exit !bad }' "$work/results"; then
  echo "FAILED: some answers were not 2xx (see above)"
  exit 1
fi
