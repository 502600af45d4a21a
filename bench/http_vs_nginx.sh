#!/bin/sh
# Requests per second and CPU per request of the hub's HTTP answers beside nginx serving the same
# bytes as a static file (one worker, keep-alive off), both under the same wrk load in the same
# run, inside a loopback-only network namespace. Cases: "/api/health"; "/api/status" of a studio of
# 50 and of 1000 nodes (bench_hub_status --serve), unchanged between requests and, for 1000 nodes,
# with a node reporting every millisecond so that every request finds the document changed. Both
# servers take a connection only once its request has arrived (nginx's "deferred", as ours always
# does). Rounds alternate which server is measured first. Requests per second count only 2xx
# answers; wrk's non-2xx answers and socket errors are counted apart and printed, and a run with
# any non-2xx answer makes the script end with status 1. Prints each case per round and, after
# the last round, the spread of each figure.
#
#   bench/http_vs_nginx.sh [build folder (build-test)] [seconds per run (10)] [wrk connections (16)] [rounds (3)]
#
# The load tool is one client address, and our server serves at most 32 connections from one
# address at once (503 beyond, as every server of the system does; a connection whose answer has
# gone out no longer counts): up to 32 wrk connections are all answered.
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
ours_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ticks=$(getconf CLK_TCK)

# CPU ticks (user + system) of the given processes and all their threads.
cpu_ticks() {
  total=0
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    total=$((total + t))
  done
  echo "$total"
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

# nginx: one worker, no keep-alive, every answer of ours as a static file under www/.
mkdir -p "$work/www/api" "$work/logs"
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

# Starts one of our servers (the command given), fed nothing on standard input until it is stopped.
start_ours() {
  rm -f "$work/in" "$work/ours.out"
  mkfifo "$work/in"
  "$@" <"$work/in" >"$work/ours.out" &
  ours_pid=$!
  exec 3>"$work/in"
  for _ in $(seq 300); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
  ours_port=$(awk '/^port / {print $2}' "$work/ours.out")
}
stop_ours() {
  exec 3>&-
  wait "$ours_pid" 2>/dev/null || true
  ours_pid=""
}

# Ours, started with the command given, under load at $1; sets ours_rps, ours_cpu, ours_bad, ours_sock.
measure_ours() {
  path=$1
  shift
  start_ours "$@"
  # shellcheck disable=SC2086
  set -- $(measure "http://127.0.0.1:$ours_port$path" "$ours_pid")
  ours_rps=$1 ours_cpu=$2 ours_bad=$3 ours_sock=$4
  stop_ours
}
measure_nginx() {
  # shellcheck disable=SC2086
  set -- $(measure "http://127.0.0.1:$nginx_port/api/$1" $nginx_procs)
  nginx_rps=$1 nginx_cpu=$2 nginx_bad=$3 nginx_sock=$4
}

# One case: our server started with the command after $1 (the case's name) and $2 (our path),
# nginx serving what ours answered there as a file of that name; in odd rounds ours is measured
# first, in even ones nginx. Appends a line to results.
compare() {
  name=$1
  path=$2
  shift 2
  start_ours "$@"
  curl -sf "http://127.0.0.1:$ours_port$path" >"$work/www/api/$name"
  stop_ours
  chmod a+r "$work/www/api/$name"
  bytes=$(wc -c <"$work/www/api/$name")
  if [ $((round % 2)) -eq 1 ]; then
    measure_ours "$path" "$@"
    measure_nginx "$name"
    order="ours first"
  else
    measure_nginx "$name"
    measure_ours "$path" "$@"
    order="nginx first"
  fi
  awk -v name="$name" -v bytes="$bytes" -v ors="$ours_rps" -v oc="$ours_cpu" -v nrs="$nginx_rps" -v nc="$nginx_cpu" \
    -v s="$seconds" -v order="$order" -v ob="$ours_bad" -v os="$ours_sock" -v nb="$nginx_bad" -v ns="$nginx_sock" 'BEGIN {
    on = ors * s; nn = nrs * s
    printf "%s (%d bytes, %s)\n", name, bytes, order
    printf "  ours : %8.0f 2xx/s  CPU %.2f cores  %7.1f us CPU/request  %8.0f req/s per core  non-2xx %d  socket errors %d\n", ors, oc / s, 1e6 * oc / on, ors / (oc / s), ob, os
    printf "  nginx: %8.0f 2xx/s  CPU %.2f cores  %7.1f us CPU/request  %8.0f req/s per core  non-2xx %d  socket errors %d\n", nrs, nc / s, 1e6 * nc / nn, nrs / (nc / s), nb, ns
    printf "  ratio ours/nginx: req/s %.2fx, req/s per core %.2fx\n", ors / nrs, (ors / (oc / s)) / (nrs / (nc / s))
    if (ob + nb > 0) printf "  ERRORS: non-2xx answers in this case; its figures do not count\n"
  }'
  awk -v name="$name" -v ors="$ours_rps" -v oc="$ours_cpu" -v nrs="$nginx_rps" -v nc="$nginx_cpu" -v s="$seconds" \
    -v bad=$((ours_bad + nginx_bad)) -v sock=$((ours_sock + nginx_sock)) \
    'BEGIN { printf "%s %.1f %.3f %.3f %d %d\n", name, 1e6 * oc / (ors * s), ors / nrs, (ors / (oc / s)) / (nrs / (nc / s)), bad, sock }' >>"$work/results"
}

: >"$work/results"
round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round of $rounds: wrk -t2 -c$connections -d${seconds}s, Connection: close; machine load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs usable"
  compare health /api/health "$build/bin/bench_http_server" --serve
  compare status-50-nodes /api/status "$build/bin/bench_hub_status" --serve 50
  compare status-1000-nodes /api/status "$build/bin/bench_hub_status" --serve 1000
  compare status-1000-nodes-changing /api/status "$build/bin/bench_hub_status" --serve 1000 --report-every 1
  round=$((round + 1))
done

echo "spread over $rounds round(s): our CPU per request; req/s ours/nginx; req/s per core ours/nginx (min / median / max)"
for name in health status-50-nodes status-1000-nodes status-1000-nodes-changing; do
  awk -v name="$name" 'BEGIN { n = 0 } $1 == name { us[n] = $2; q[n] = $3; r[n] = $4; bad += $5; sock += $6; n++ }
    function sort(a, k,   i, j, t) { for (i = 1; i < k; i++) for (j = i; j > 0 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    END { sort(us, n); sort(q, n); sort(r, n)
      printf "  %-28s %8.1f / %8.1f / %8.1f us    %.2fx / %.2fx / %.2fx    %.2fx / %.2fx / %.2fx    non-2xx %d  socket errors %d\n", name, us[0], us[int((n - 1) / 2)], us[n - 1], q[0], q[int((n - 1) / 2)], q[n - 1], r[0], r[int((n - 1) / 2)], r[n - 1], bad, sock }' \
    "$work/results"
done
if awk '$5 > 0 { bad = 1 } END { exit !bad }' "$work/results"; then
  echo "FAILED: some answers were not 2xx (see above)"
  exit 1
fi
