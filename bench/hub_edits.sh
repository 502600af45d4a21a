#!/bin/sh
# What an operator's edit costs the real hub, beside an earlier build of it, in the same run: CPU
# per edit and edits per second of POST /api/label, /api/layout, /api/gain and /api/select_channel
# (bench_hub_edits: one request a connection, "Connection: close", every edit a change that is
# written to the file before it is answered), with a studio of nodes reporting to the hub
# (bench_hub_nodes: half senders, half receivers each routed to a sender, every node reporting
# every 50 ms): first 50 nodes, then 1000.
#
# Each round runs each hub in turn, pinned to the same cores, with a studio of its own in a
# loopback-only network namespace of its own, started afresh with an empty configuration: first at
# rest with the nodes reporting (over the time of one run), then every kind of edit, one run each.
# Rounds alternate which hub goes first. The CPU is the hub's (user and system, from /proc) over
# the run, less what it spends on its nodes' reports: all the CPU of the thread that reads them
# (the one that took the most at rest) over the run, and that of its other threads at rest over as
# long. The part in user space is given too. Only 200 answers count as edits; any other answer or
# none is an error, printed, and makes the script end with status 1. After the last round: the
# spread of each figure and the ratio of this build's medians to the earlier build's.
#
# KS_BENCH_BASELINE=<path of the earlier build's ks_hub> is required. KS_BENCH_HUB=<path> measures
# that hub program in place of the build folder's; KS_BENCH_STUDIOS lists the studios' sizes
# ("50 1000"); KS_BENCH_EDITS the kinds ("label layout gain tap"); KS_BENCH_CONNECTIONS the
# connections posting at once (4); KS_BENCH_CPUS the cores the hubs are pinned to ("0,1").
#
#   KS_BENCH_BASELINE=<ks_hub> bench/hub_edits.sh [build folder (build-test)] [seconds per run (8)] [rounds (3)]
#
# (0 rounds: only the count of instructions below.)
#
# KS_BENCH_CALLGRIND=<edits> (say 300) adds a count of instructions per edit that the load of the
# machine does not move: after the rounds each hub runs once more under valgrind's callgrind with a
# studio of the first size, and the instructions of the serving of requests (the HTTP server's
# serve_request and all it calls, on the connection's thread; not the kernel's part of the write)
# are counted over that many edits of each kind, posted one at a time. Needs valgrind. With
# KS_BENCH_CALLGRIND_DIR=<folder> the counts are kept there (callgrind.<ours|base>.<kind>) for
# callgrind_annotate.
#
# Built with the benchmarks (KS_BUILD_BENCH=ON, as bin/bench_hub_nodes and bin/bench_hub_edits); the
# earlier build needs only its ks_hub. Run as root (each hub's namespace is entered with nsenter).
set -eu
build=$(cd "${1:-build-test}" && pwd)
seconds=${2:-8}
rounds=${3:-3}
if [ -z "${KS_BENCH_BASELINE:-}" ]; then
  echo "KS_BENCH_BASELINE must name the earlier build's ks_hub" >&2
  exit 2
fi
baseline=$(cd "$(dirname "$KS_BENCH_BASELINE")" && pwd)/$(basename "$KS_BENCH_BASELINE")
# Again inside a loopback-only network namespace of its own.
[ -n "${KS_IN_NETNS:-}" ] || exec "$(dirname "$0")/../tests/netns_run.sh" "$0" "$build" "$seconds" "$rounds"

cpus=${KS_BENCH_CPUS:-0,1}
connections=${KS_BENCH_CONNECTIONS:-4}
kinds=${KS_BENCH_EDITS:-label layout gain tap}
studios=${KS_BENCH_STUDIOS:-50 1000}
work=$(mktemp -d /tmp/ks_edit_bench_XXXXXX)
ticks=$(getconf CLK_TCK)
hub_pid="" nodes_pid="" report_tid=""
cleanup() {
  for pid in $nodes_pid $hub_pid; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/ours" "$work/base"
cp "${KS_BENCH_HUB:-$build/bin/ks_hub}" "$work/ours/ks_hub"
cp "$baseline" "$work/base/ks_hub"
name_ours="this build"
name_base="earlier build"

# CPU ticks (user + system, and user alone) of the hub, all its threads but the one that reads the
# nodes' reports once that is known.
cpu_ticks() {
  if [ -z "$report_tid" ]; then
    awk '{ print $14 + $15, $14 }' "/proc/$hub_pid/stat"
    return
  fi
  awk 'NR == 1 { t = $14 + $15; u = $14 } NR == 2 { t -= $14 + $15; u -= $14 } END { print t, u }' \
    "/proc/$hub_pid/stat" "/proc/$hub_pid/task/$report_tid/stat"
}
# Each thread of the hub with its CPU ticks (user + system, and user alone).
thread_ticks() {
  for task in /proc/"$hub_pid"/task/*; do awk -v tid="${task##*/}" '{ print tid, $14 + $15, $14 }' "$task/stat"; done
}

# Runs a command in the hub's network namespace.
in_hub() { nsenter -t "$hub_pid" -n "$@"; }

# Starts hub $1 ("ours" or "base") with an empty configuration in a loopback-only namespace of its
# own, pinned to $cpus, run by the command $2 (none, or valgrind's), with $3 nodes reporting to it;
# returns once the hub lists every node.
start_studio() {
  hub=$1 dir=$work/$1
  rm -rf "$dir/config" "$dir/nodes.in" "$dir/nodes.out"
  mkdir -p "$dir/config"
  set -f
  # shellcheck disable=SC2016,SC2086
  (cd "$dir" && exec unshare -n sh -c 'ip link set lo up; ip link set lo multicast on
      ip route add 224.0.0.0/4 dev lo 2>/dev/null; exec taskset -c "$0" "$@"' "$cpus" $2 ./ks_hub \
    --udp-port 4465 --http-port 4466 --config "$dir/config/kestrune_hub.json" </dev/null >"$dir/hub.out" 2>"$dir/hub.err") &
  hub_pid=$!
  set +f
  for _ in $(seq 600); do grep -q 'Hub running.' "$dir/hub.out" 2>/dev/null && break; sleep 0.1; done
  mkfifo "$dir/nodes.in"
  # The nodes end when their input ends: fd 3 of this script.
  in_hub "$build/bin/bench_hub_nodes" --nodes "$3" <"$dir/nodes.in" >"$dir/nodes.out" &
  nodes_pid=$!
  exec 3>"$dir/nodes.in"
  for _ in $(seq 1800); do grep -q '^ready ' "$dir/nodes.out" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q '^ready ' "$dir/nodes.out"; then
    echo "FAILED: hub \"$hub\" did not list $3 nodes within 180 s"
    cat "$dir/hub.err"
    exit 1
  fi
}
stop_studio() {
  exec 3>&-
  wait "$nodes_pid" 2>/dev/null || true
  kill "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
  hub_pid="" nodes_pid="" report_tid=""
}

# The hub at rest with its nodes reporting, over the time of one run: sets report_tid, the thread
# that took the most CPU (which reads the reports), and rest and rest_user, the CPU seconds of the
# other threads.
measure_rest() {
  report_tid=""
  thread_ticks >"$work/threads.before"
  cpu_ticks >>"$work/threads.before"
  sleep "$seconds"
  thread_ticks >"$work/threads.after"
  cpu_ticks >>"$work/threads.after"
  # shellcheck disable=SC2046
  set -- $(awk -v t="$ticks" 'NR == FNR { if (NF == 3) { a[$1] = $2; b[$1] = $3 } else { pa = $1; pb = $2 }; next }
    NF == 3 && ($1 in a) && $2 - a[$1] >= most { most = $2 - a[$1]; most_user = $3 - b[$1]; tid = $1 }
    NF == 2 { qa = $1; qb = $2 }
    END { printf "%s %.3f %.3f\n", tid, (qa - pa - most) / t, (qb - pb - most_user) / t }' \
    "$work/threads.before" "$work/threads.after")
  report_tid=$1 rest=$2 rest_user=$3
}

# Edits of kind $2 posted to hub $1 with $3 nodes for $seconds; appends "kind nodes hub round edits
# errors seconds cpu_seconds rest_cpu_seconds user_seconds rest_user_seconds" to results and prints
# the line of the case.
measure() {
  hub=$1 kind=$2 nodes=$3
  eval "name=\$name_${hub}"
  # shellcheck disable=SC2046
  set -- $(cpu_ticks)
  cpu_before=$1 user_before=$2
  # shellcheck disable=SC2046
  set -- $(in_hub "$build/bin/bench_hub_edits" --kind "$kind" --nodes "$nodes" --seconds "$seconds" \
    --connections "$connections")
  edits=$2 errors=$4 took=$6
  # shellcheck disable=SC2046
  set -- $(cpu_ticks)
  awk -v k="$kind" -v n="$nodes" -v h="$hub" -v r="$round" -v e="$edits" -v x="$errors" -v s="$took" -v t="$ticks" \
    -v c="$(($1 - cpu_before))" -v u="$(($2 - user_before))" -v rc="$rest" -v ru="$rest_user" -v rs="$seconds" \
    'BEGIN { printf "%s %s %s %s %d %d %s %.3f %.3f %.3f %.3f\n", k, n, h, r, e, x, s, c / t, rc * s / rs, u / t, ru * s / rs }' \
    >>"$work/results"
  tail -n 1 "$work/results" | awk -v name="$name" '{
    cpu = $8 - $9; if (cpu < 0.001) cpu = 0.001; user = $10 - $11; if (user < 0) user = 0
    printf "  %-7s %-13s %6d edits in %.1f s  %7.1f edits/s  %6.3f ms CPU per edit (%.3f of it user)  hub CPU %.2f cores  errors %d\n",
      $1, name, $5, $7, $5 / $7, ($5 > 0 ? 1000 * cpu / $5 : 0), ($5 > 0 ? 1000 * user / $5 : 0), $8 / $7, $6 }'
}

# The spread over the rounds (min / median / max) of each hub's CPU per edit and edits per second
# for each kind and studio, the median of the user part, and the ratios of the medians.
summary() {
  echo "spread over $rounds round(s): ms CPU per edit (min / median / max, median in user space); edits/s (min / median / max); this build / earlier build of the medians"
  awk -v ours="$name_ours" -v base="$name_base" '
    function sort(a, k,   i, j, t) { for (i = 1; i < k; i++) for (j = i; j > 0 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    { key = $1 " " $2; if (!(key in seen)) { seen[key] = 1; order[n_keys++] = key }
      id = key " " $3; k = count[id]++
      cpu = $8 - $9; if (cpu < 0.001) cpu = 0.001; user = $10 - $11; if (user < 0) user = 0
      ms[id, k] = $5 > 0 ? 1000 * cpu / $5 : 0; us[id, k] = $5 > 0 ? 1000 * user / $5 : 0
      rate[id, k] = $5 / $7; errors[id] += $6 }
    END {
      for (i = 0; i < n_keys; i++) {
        split(order[i], part, " ")
        printf "%s, %s nodes\n", part[1], part[2]
        for (h = 0; h < 2; h++) {
          hub = h == 0 ? "ours" : "base"; id = order[i] " " hub; k = count[id]
          for (j = 0; j < k; j++) { a[j] = ms[id, j]; b[j] = rate[id, j]; c[j] = us[id, j] }
          sort(a, k); sort(b, k); sort(c, k)
          med_ms[h] = a[int((k - 1) / 2)]; med_rate[h] = b[int((k - 1) / 2)]
          printf "  %-13s %6.3f / %6.3f / %6.3f ms (%.3f user)    %7.1f / %7.1f / %7.1f edits/s    errors %d\n",
            (h == 0 ? ours : base), a[0], med_ms[h], a[k - 1], c[int((k - 1) / 2)], b[0], med_rate[h], b[k - 1], errors[id]
        }
        printf "  ratio         CPU per edit %.2fx, edits/s %.2fx\n", med_ms[0] / med_ms[1], med_rate[0] / med_rate[1]
      }
    }' "$work/results"
}

# Instructions per edit of each kind under callgrind, for hub $1 with $2 nodes ($KS_BENCH_CALLGRIND edits).
count_instructions() {
  hub=$1 dir=$work/$1 nodes=$2
  eval "name=\$name_${hub}"
  rm -f "$dir"/callgrind.out*
  start_studio "$hub" "valgrind --tool=callgrind --fair-sched=yes --collect-atstart=no --toggle-collect=*serve_request* --callgrind-out-file=$dir/callgrind.out -q" "$nodes"
  for kind in $kinds; do
    callgrind_control -z "$hub_pid" >/dev/null 2>&1
    # shellcheck disable=SC2046
    set -- $(in_hub "$build/bin/bench_hub_edits" --kind "$kind" --nodes "$nodes" --connections 1 \
      --count "$KS_BENCH_CALLGRIND" --seconds 600)
    edits=$2 errors=$4
    callgrind_control -d "$kind" "$hub_pid" >/dev/null 2>&1
    dump=$(ls -t "$dir"/callgrind.out.* | head -n 1)
    instructions=$(awk '/^summary:/ { print $2 }' "$dump")
    [ -z "${KS_BENCH_CALLGRIND_DIR:-}" ] || cp "$dump" "$KS_BENCH_CALLGRIND_DIR/callgrind.$hub.$kind"
    echo "$kind $nodes $hub $edits $errors $instructions" >>"$work/instructions"
    awk -v name="$name" -v kind="$kind" -v e="$edits" -v x="$errors" -v i="$instructions" 'BEGIN {
      printf "  %-7s %-13s %5d edits  %9.0f instructions per edit  errors %d\n", kind, name, e, (e > 0 ? i / e : 0), x }'
  done
  stop_studio
}

: >"$work/results"
[ "$rounds" -gt 0 ] || studios=""
for nodes in $studios; do
  round=1
  while [ "$round" -le "$rounds" ]; do
    order="ours base"
    [ $((round % 2)) -eq 1 ] || order="base ours"
    echo "$nodes nodes, round $round of $rounds, $connections connections, hub on cores $cpus; machine load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for hub in $order; do
      start_studio "$hub" "" "$nodes"
      measure_rest
      for kind in $kinds; do measure "$hub" "$kind" "$nodes"; done
      stop_studio
    done
    round=$((round + 1))
  done
done
[ "$rounds" -eq 0 ] || summary

if [ -n "${KS_BENCH_CALLGRIND:-}" ]; then
  studio=${studios%% *}
  studio=${studio:-${KS_BENCH_STUDIOS:-50}}
  studio=${studio%% *}
  echo "instructions per edit under callgrind (serving a request, user space), $KS_BENCH_CALLGRIND edits of each kind, one at a time, $studio nodes"
  : >"$work/instructions"
  for hub in ours base; do count_instructions "$hub" "$studio"; done
  awk '{ i[$1, $3] = $4 > 0 ? $6 / $4 : 0; if (!($1 in seen)) { seen[$1] = 1; order[n++] = $1 } }
    END { for (k = 0; k < n; k++) printf "  %-7s this build / earlier build: %.2fx\n", order[k], i[order[k], "ours"] / i[order[k], "base"] }' \
    "$work/instructions"
  if awk '$5 > 0 { bad = 1 } END { exit !bad }' "$work/instructions"; then
    echo "FAILED: some edits were not answered 200 (see above)"
    exit 1
  fi
fi
if awk '$6 > 0 { bad = 1 } END { exit !bad }' "$work/results"; then
  echo "FAILED: some edits were not answered 200 (see above)"
  exit 1
fi
