#!/bin/bash
# Latency and CPU of ks_sender -> ks_receiver measured from outside the programs, through a
# private PipeWire server, with JackTrip beside them where it is installed.
#
# A private server (its own session bus from dbus-run-session, its own XDG_RUNTIME_DIR) runs
# three virtual nodes: "ks_clicks", a source that plays a click every 500 ms (pw-play of
# bench_click_times --make), and two sinks, "ks_out" and "jt_out". ks_sender captures ks_clicks
# and ks_receiver plays into ks_out, both through ALSA's pipewire plugin; JackTrip (a P2P server
# and client on loopback, through pipewire-jack) takes ks_clicks to jt_out. One pw-record stream
# records ks_clicks, ks_out's monitor and jt_out's monitor in the same cycles, and
# bench_click_times reads each click's latency from the recording: start, drift, clicks lost.
#
#   bench/latency_outside.sh [options]
#     --build DIR      the build folder with ks_sender, ks_receiver, bench_click_times (build-test)
#     --mode MODE      defaults: ks at its defaults (20 ms buffers, 50 ms prefill), JackTrip at its
#                      own (-q 4) on a graph quantum of 256 frames;
#                      2ms: ks at 2 ms buffers and 2 ms prefill, JackTrip -q 1 on 96 frames (2 ms)
#     --seconds N      length of the latency run (300)
#     --cores LIST     the cores every program, the server and the busy loops are pinned to (2,3)
#     --busy N         busy loops on those cores, one per core in turn (2; 0 for a quiet run)
#     --stalls         stops ks_receiver (SIGSTOP, SIGCONT) for 300 ms every 60 s, from 30 s on,
#                      and ks_sender the same 30 s later, and reports the latency 2 to 5 s after
#     --cpu ROUNDS     instead of latency: CPU of sender + receiver against JackTrip's server +
#                      client, each alone for --seconds (20 here unless given) per round, the
#                      systems taking turns to go first; clicks must arrive in every round, or
#                      the run ends with status 1 (what did not work is not counted)
#     --compare DIR    with --cpu: a second build folder's sender and receiver measured in the
#                      same rounds (before and after a change)
#     --no-jacktrip    leaves JackTrip out
#
# Everything runs inside a loopback-only network namespace of its own. Needs pipewire,
# wireplumber, pipewire-alsa and dbus (and jacktrip, pipewire-jack for the comparison: they are
# skipped when not installed). Ends with status 1 when a system it runs delivers no click.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=build-test
mode=defaults
seconds=""
cores=2,3
busy=2
stalls=0
cpu_rounds=0
compare=""
jacktrip=1
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --stalls) stalls=1; shift ;;
    --cpu) cpu_rounds=$2; shift 2 ;;
    --compare) compare=$2; shift 2 ;;
    --no-jacktrip) jacktrip=0; shift ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ -n "$seconds" ] || { [ "$cpu_rounds" -gt 0 ] && seconds=20 || seconds=300; }
case $mode in
  defaults) ks_args_sender="48000 2 20"; ks_buffer=20; ks_prefill=50; jt_queue=4; quantum=256 ;;
  2ms) ks_args_sender="48000 2 2"; ks_buffer=2; ks_prefill=2; jt_queue=1; quantum=96 ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

# Again inside a loopback-only network namespace, then inside a session bus of its own.
[ -n "${KS_IN_NETNS:-}" ] || exec "$here/../tests/netns_run.sh" "$0" "${args[@]}"
if [ -z "${KS_LATENCY_WORK:-}" ]; then
  for program in pipewire wireplumber pw-cli pw-link pw-record pw-play pw-metadata dbus-run-session; do
    command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
  done
  KS_LATENCY_WORK=$(mktemp -d /tmp/ks_latency_XXXXXX)
  export KS_LATENCY_WORK
  status=0
  dbus-run-session -- "$0" "${args[@]}" || status=$?
  rm -rf "$KS_LATENCY_WORK"
  exit $status
fi
work=$KS_LATENCY_WORK
build=$(cd "$build" && pwd)
[ -z "$compare" ] || compare=$(cd "$compare" && pwd)
if [ "$jacktrip" = 1 ] && ! { command -v jacktrip && command -v pw-jack; } >/dev/null; then
  echo "jacktrip or pw-jack is not installed: JackTrip is left out"
  jacktrip=0
fi

export XDG_RUNTIME_DIR=$work/run PIPEWIRE_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state HOME=$work/home
export XDG_CONFIG_HOME=$work/config
mkdir -p "$work/run" "$work/state" "$work/home" "$work/config" "$work/bin" "$work/ks/alsa"
chmod 700 "$work/run"
pids=()
# Ends the given processes: SIGTERM, and SIGKILL for any still there 3 s later.
end_pids() {
  local pid left
  for pid in "$@"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  for ((left = 30; left > 0; left--)); do
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && break; done
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
cleanup() { end_pids "${pids[@]}"; }
trap cleanup EXIT
start() {  # start <log name> <command...>: in the background, pinned; its pid in $started
  local log=$1
  shift
  taskset -c "$cores" "$@" </dev/null >"$work/$log.log" 2>&1 &
  started=$!
  pids+=("$started")
}
start_tool() {  # the same for the measuring tools, not pinned
  local log=$1
  shift
  "$@" </dev/null >"$work/$log.log" 2>&1 &
  started=$!
  pids+=("$started")
}
wait_for() {  # wait_for <seconds> <command...>: until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

start pipewire pipewire
wait_for 30 test -S "$work/run/pipewire-0" || { echo "pipewire did not start" >&2; cat "$work/pipewire.log" >&2; exit 1; }
start wireplumber wireplumber
wait_for 30 sh -c 'pw-metadata -n default 0 | grep -q "Found \"default\""' ||
  { echo "wireplumber did not start" >&2; exit 1; }
node() {  # node <name> <media class>
  pw-cli create-node adapter "{ factory.name = support.null-audio-sink node.name = $1 media.class = $2
    audio.position = [ FL FR ] audio.rate = 48000 node.group = ks-bench object.linger = true }" >/dev/null
}
node ks_clicks Audio/Source/Virtual
node ks_out Audio/Sink
node jt_out Audio/Sink
pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null
has_port() { pw-link "$1" | grep -qx "$2"; }
link() { wait_for 30 has_port --output "$1" && wait_for 30 has_port --input "$2" && pw-link "$1" "$2"; }

# The programs run from a folder of their own, where they keep their identities.
cp "$build/bin/ks_sender" "$build/bin/ks_receiver" "$work/bin/"
if [ -n "$compare" ]; then
  mkdir -p "$work/bin2"
  cp "$compare/bin/ks_sender" "$compare/bin/ks_receiver" "$work/bin2/"
fi
cat >"$work/ks/alsa/asoundrc" <<EOF
pcm.!default { type pipewire playback_node "ks_out" capture_node "ks_clicks" }
ctl.!default { type pipewire }
EOF
ks_env=(env XDG_CONFIG_HOME="$work/ks" KS_AUDIO_BACKEND=alsa)
start_ks() {  # start_ks [folder of the programs]
  local bin=${1:-$work/bin}
  start ks_sender "${ks_env[@]}" "$bin/ks_sender" --hub= 4464 $ks_args_sender
  ks_sender_pid=$started
  start ks_receiver "${ks_env[@]}" "$bin/ks_receiver" --hub= 127.0.0.1 4464 "$ks_buffer" "$ks_prefill"
  ks_receiver_pid=$started
  wait_for 30 has_port --input ks_out:playback_FL || true
}
start_jacktrip() {
  local jt=(env PIPEWIRE_QUANTUM="$quantum/48000" pw-jack jacktrip -n 2 -D -q "$jt_queue")
  start jt_server "${jt[@]}" -s -J jt_server -B 4700 -P 4710
  jt_server_pid=$started
  start jt_client "${jt[@]}" -c 127.0.0.1 -J jt_client -B 4710 -P 4700
  jt_client_pid=$started
  link ks_clicks:capture_FL jt_client:send_1 && link ks_clicks:capture_FR jt_client:send_2 &&
    link jt_server:receive_1 jt_out:playback_FL && link jt_server:receive_2 jt_out:playback_FR
}
stop_pids() { end_pids "$@"; }

"$build/bin/bench_click_times" --make "$work/clicks.wav" $(((seconds + 15) * (cpu_rounds > 0 ? 3 * cpu_rounds : 1) + 60))
record() {  # record <wav>: ks_clicks, ks_out's monitor, jt_out's monitor
  start_tool recorder pw-record --target 0 -P "{ node.name = ks_probe node.group = ks-bench }" --rate 48000 \
    --channels 3 --channel-map FL,FR,FC --format f32 "$1"
  recorder_pid=$started
  link ks_clicks:capture_FL ks_probe:input_FL && link ks_out:monitor_FL ks_probe:input_FR &&
    link jt_out:monitor_FL ks_probe:input_FC
}
play_clicks() {
  start_tool player pw-play --target 0 -P "{ node.name = ks_player node.group = ks-bench }" "$work/clicks.wav"
  player_pid=$started
  link ks_player:output_FL ks_clicks:input_FL && link ks_player:output_FR ks_clicks:input_FR
}
busy_loops() {
  local list=(${cores//,/ })
  for ((i = 0; i < busy; i++)); do
    taskset -c "${list[i % ${#list[@]}]}" sh -c 'while :; do :; done' &
    pids+=($!)
  done
}
cpu_ticks() { local t=0; for pid in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done; echo $t; }

if [ "$cpu_rounds" -gt 0 ]; then
  # ---- CPU: each system alone, the order turning round by round ----
  [ "$jacktrip" = 1 ] || echo "JackTrip is not installed: no ratio to it"
  busy_loops
  play_clicks
  hz=$(getconf CLK_TCK)
  systems=(ks)
  [ -n "$compare" ] && systems+=(ks2)
  [ "$jacktrip" = 1 ] && systems+=(jt)
  declare -A total label=([ks]="ks ($build)" [ks2]="ks ($compare)" [jt]="JackTrip -q $jt_queue")
  measure() {  # measure ks|ks2|jt: CPU seconds of the system's two processes over $seconds, clicks checked
    local which=$1 wav=$work/cpu_$1.wav t0 t1 names=(ks -) channel=ks
    rm -f "$wav"
    case $which in
      ks) start_ks "$work/bin"; procs=("$ks_sender_pid" "$ks_receiver_pid") ;;
      ks2) start_ks "$work/bin2"; procs=("$ks_sender_pid" "$ks_receiver_pid") ;;
      jt) start_jacktrip; procs=("$jt_server_pid" "$jt_client_pid"); names=(- jt); channel=jt ;;
    esac
    record "$wav"
    sleep 3  # started and linked; the measurement begins
    t0=$(cpu_ticks "${procs[@]}")
    sleep "$seconds"
    t1=$(cpu_ticks "${procs[@]}")
    stop_pids "$recorder_pid" "${procs[@]}"
    "$build/bin/bench_click_times" "$wav" "${names[@]}" >"$work/cpu_check.txt" 2>&1 || true
    if ! grep "^$channel " "$work/cpu_check.txt" | grep -vq "nothing arrived"; then
      cat "$work/cpu_check.txt" >&2
      echo "round $round: ${label[$which]} delivered no click: its CPU does not count" >&2
      exit 1
    fi
    echo "$t0 $t1 $hz" | awk '{printf "%.3f", ($2 - $1) / $3}'
  }
  for which in "${systems[@]}"; do total[$which]=0; done
  for ((round = 1; round <= cpu_rounds; round++)); do
    line="round $round:"
    for ((i = 0; i < ${#systems[@]}; i++)); do
      which=${systems[(i + round - 1) % ${#systems[@]}]}
      cpu=$(measure "$which")
      total[$which]=$(awk -v a="${total[$which]}" -v b="$cpu" 'BEGIN { print a + b }')
      line="$line ${label[$which]} $cpu s,"
    done
    echo "$line over $seconds s each"
  done
  for which in "${systems[@]}"; do
    printf "all rounds (%s): %s %.2f s" "$mode" "${label[$which]}" "${total[$which]}"
    [ "$jacktrip" = 1 ] && [ "$which" != jt ] &&
      printf ": %.2fx JackTrip's CPU" "$(awk -v a="${total[$which]}" -v b="${total[jt]}" 'BEGIN { print a / b }')"
    echo
  done
  exit 0
fi

# ---- latency: both systems at once, the clicks shared ----
start_ks
[ "$jacktrip" = 1 ] && start_jacktrip
busy_loops
record "$work/latency.wav"
recording_since=$(date +%s.%N)
sleep 2
play_clicks
t0=$(date +%s.%N)
sleep_until() { sleep "$(awk -v t="$1" -v now="$(date +%s.%N)" 'BEGIN { d = t - now; printf "%.3f\n", (d > 0 ? d : 0) }')"; }
events=""
if [ "$stalls" = 1 ]; then
  target=receiver
  for ((at = 30; at + 10 <= seconds; at += 30)); do
    sleep_until "$(awk -v a="$t0" -v b="$at" 'BEGIN { printf "%.3f", a + b }')"
    pid=$ks_receiver_pid && [ $target = sender ] && pid=$ks_sender_pid
    stopped=$(date +%s.%N)
    kill -STOP "$pid"; sleep 0.3; kill -CONT "$pid"
    events="$events${events:+,}$(awk -v a="$stopped" -v b="$recording_since" 'BEGIN { printf "%.2f", a - b }')"
    target=$([ $target = receiver ] && echo sender || echo receiver)
  done
fi
sleep_until "$(awk -v a="$t0" -v b="$seconds" 'BEGIN { printf "%.3f", a + b + 2 }')"
stop_pids "$player_pid" "$recorder_pid"
names=(ks)
[ "$jacktrip" = 1 ] && names+=(jacktrip)
echo "mode $mode, $seconds s, cores $cores, $busy busy loops$([ "$stalls" = 1 ] && echo ", stalls at $events s"):"
set +e
"$build/bin/bench_click_times" "$work/latency.wav" "${names[@]}" ${events:+--events "$events"} \
  --list "${KS_LATENCY_LIST:-/dev/null}"
status=$?
for name in ks_sender ks_receiver; do grep -iE "xrun|fail|error" "$work/$name.log" | sort | uniq -c | head -5; done
exit $status
