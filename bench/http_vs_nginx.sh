#!/bin/sh
# Requests per second and CPU per request of the HTTP server's "/api/health" beside nginx serving
# a small static file (one worker, keep-alive off), both under the same wrk load in the same run,
# inside a loopback-only network namespace. Prints both and their ratios. Both take a connection
# only once its request has arrived (nginx's "deferred", as our server always does).
#
#   bench/http_vs_nginx.sh [build folder (build-test)] [seconds per run (10)] [wrk connections (32)]
#
# Needs the Debian packages nginx-light and wrk (scripts/packages.test).
set -eu
build=$(cd "${1:-build-test}" && pwd)
seconds=${2:-10}
connections=${3:-32}
if [ -z "${KS_IN_NETNS:-}" ]; then
  export KS_IN_NETNS=1
  if [ "$(id -u)" = 0 ]; then exec unshare -n "$0" "$build" "$seconds" "$connections"; fi
  exec unshare -rn "$0" "$build" "$seconds" "$connections"
fi
ip link set lo up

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

# Runs wrk against $1 for the processes $2...; prints "requests/s cpu_seconds".
measure() {
  url=$1
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "$url")
  after=$(cpu_ticks "$@")
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}')
  [ -n "$errors" ] && echo "  wrk: $errors" >&2
  echo "$rps $(echo "$after $before $ticks" | awk '{printf "%.3f", ($1 - $2) / $3}')"
}

# Our server, fed nothing on standard input until the end.
mkfifo "$work/in"
"$build/bin/bench_http_server" --serve <"$work/in" >"$work/ours.out" &
ours_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
ours_port=$(awk '/^port / {print $2}' "$work/ours.out")

# nginx: one worker, no keep-alive, the same answer as a static file.
mkdir -p "$work/www/api" "$work/logs"
health_body='{"host":"bench","ok":true,"phase":"D","uuid":"0123abcd-ef01-4567-89ab-cdef01234567","version":"1.4.4+412"}'
printf '%s' "$health_body" >"$work/www/api/health"
chmod -R a+rX "$work/www"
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

echo "load: wrk -t2 -c$connections -d${seconds}s, Connection: close; machine load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
# shellcheck disable=SC2086
set -- $(measure "http://127.0.0.1:$ours_port/api/health" "$ours_pid")
ours_rps=$1 ours_cpu=$2
# shellcheck disable=SC2086
set -- $(measure "http://127.0.0.1:$nginx_port/api/health" $nginx_procs)
nginx_rps=$1 nginx_cpu=$2

awk -v ors="$ours_rps" -v oc="$ours_cpu" -v nrs="$nginx_rps" -v nc="$nginx_cpu" -v s="$seconds" 'BEGIN {
  on = ors * s; nn = nrs * s
  printf "ours : %9.0f req/s  CPU %.2f cores  %6.1f us CPU/request  %9.0f req/s per core\n", ors, oc / s, 1e6 * oc / on, ors / (oc / s)
  printf "nginx: %9.0f req/s  CPU %.2f cores  %6.1f us CPU/request  %9.0f req/s per core\n", nrs, nc / s, 1e6 * nc / nn, nrs / (nc / s)
  printf "ratio ours/nginx: req/s %.2fx, req/s per core %.2fx\n", ors / nrs, (ors / (oc / s)) / (nrs / (nc / s))
}'
