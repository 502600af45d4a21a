#!/bin/bash
# The README's "Two machines" section, run as written on two machines made of network namespaces
# joined by a veth pair: machine A (10.79.0.1 in place of the README's 192.168.1.10) runs the hub
# and the sender, machine B (10.79.0.2) the receiver. Each way of playing that the section shows
# (the route set from a shell, and the receiver without a hub) must play the sender's tone after
# 10 s; a receiver given a sender and a hub must say that the hub's assignment replaced it. Last,
# the main command on B while the section's receiver still runs there: the launcher must name that
# receiver's process as the one to stop rather than start a second receiver with its identity,
# and once it has been stopped, start its own, so that one receiver runs.
#
#   two_machines.sh WORK_DIR README HUB_PROGRAM SENDER_PROGRAM RECEIVER_PROGRAM LAUNCHER_PROGRAM
#
# The programs run on the virtual devices (a test tone in, a null output writing what it plays to
# a file). Exit 0 on success, 1 on failure, 77 (with the reason on the last line) when namespaces
# are not available here. Everything it starts it stops, and the namespaces go with it.
set -u

source "$(dirname "$0")/two_namespaces.sh"
in_private_mounts "$@"
script_arguments "$@"
launcher_program=$6
address_a=10.79.0.1
address_b=10.79.0.2

for tool in ip curl /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
two_namespaces ks_ "$address_a" "$address_b"

# One folder per machine, laid out as the README's "build/bin/", each program keeping its
# identity beside it.
machine() {
  mkdir -p "$work/$1/build/bin"
  cp "$hub_program" "$sender_program" "$receiver_program" "$work/$1/build/bin/"
}
machine a
machine b
machine b2

# The section's command blocks (indented by four spaces), one string each, continuation lines
# joined, with the README's address of machine A replaced by this one's. The build that the
# section starts with is this test's own (tests/system/main_command_over_a_link.sh runs that
# command), and the firewall rules are firewall.sh's.
mapfile -t blocks < <(/usr/bin/python3 - "$readme" "$address_a" <<'EOF'
import sys
text = open(sys.argv[1]).read()
section = text.split("### Two machines", 1)[1].split("\n### ", 1)[0]
blocks, current = [], []
for line in section.split("\n") + [""]:
    if line.startswith("    "):
        current.append(line[4:])
    elif current and line.strip() == "":
        blocks.append("\n".join(current).replace("\\\n", " ").replace("192.168.1.10", sys.argv[2]))
        current = []
for b in blocks:
    if not b.removeprefix("sudo ").startswith("nft ") and not b.startswith("bash scripts/run.sh"):
        print(b.replace("\n", "\x1f"))
EOF
)
[ "${#blocks[@]}" = 4 ] || fail "expected 4 command blocks in the section, found ${#blocks[@]}: ${blocks[*]}"
hub_and_sender=${blocks[0]}
receiver_with_hub=${blocks[1]}
route_request=${blocks[2]}
receiver_alone=${blocks[3]}

# Runs one README command in the background on a machine, from its folder, on the virtual devices.
start_on() {
  local side=$1 folder=$2 log=$3 playback=$4 command=$5
  (cd "$work/$folder" && exec ip netns exec "ks_$side" env KS_AUDIO_BACKEND=virtual HOME="$work/$folder" \
    KS_VIRTUAL_PLAYBACK_FILE="$playback" bash -c "exec $command" >"$work/$log.log" 2>&1) &
  pids+=($!)
}

stop_last() {
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2>/dev/null
}

# Plays after 10 s: the test tone's left channel (0.5) is there in the last second.
plays_after_10s() {
  sleep 10
  local peaks
  peaks=$(last_second_peaks "$1")
  echo "$2: last second's peaks $peaks"
  peaks_are_the_tone $peaks ||
    fail "$2 does not play the tone after 10 s"
}

IFS=$'\x1f' read -r -a machine_a <<<"$hub_and_sender"
start_on a a hub "" "${machine_a[0]}"
wait_for_text "$work/hub.log" 30 "Hub running." || fail "the hub did not start"
start_on a a sender "" "${machine_a[1]}"
wait_for_text "$work/sender.log" 30 "\[sender\] ready:" || fail "the sender did not start"

# The receiver with the hub, routed from a shell on machine A.
start_on b b receiver "$work/routed.f32" "$receiver_with_hub"
wait_for_text "$work/receiver.log" 30 "\[receiver\] ready:" || fail "the receiver did not start"
uuids=""
for _ in $(seq 1 300); do
  uuids=$(ip netns exec ks_a curl -s http://127.0.0.1:4466/api/status | /usr/bin/python3 -c '
import json, sys
doc = json.load(sys.stdin)
senders = [s["uuid"] for s in doc.get("senders", []) if s.get("port") == 4464]
receivers = [r["uuid"] for r in doc.get("receivers", [])]
# The hub takes edits once it knows that it leads.
if senders and receivers and doc["hub"]["ha"]["role"] == "leader":
    print(senders[0], receivers[0])' 2>/dev/null)
  [ -n "$uuids" ] && break
  sleep 0.1
done
[ -n "$uuids" ] || fail "the hub does not list the sender and the receiver"
read -r sender_uuid receiver_uuid <<<"$uuids"
route=${route_request//<sender UUID>/$sender_uuid}
route=${route//<receiver UUID>/$receiver_uuid}
echo "route: $route"
ip netns exec ks_a bash -c "$route" >"$work/route.log" 2>/dev/null || fail "the route request failed"
# A route, as the dashboard draws and clears it: the sender is the receiver's primary.
ip netns exec ks_a curl -s http://127.0.0.1:4466/api/status | /usr/bin/python3 -c '
import json, sys
doc = json.load(sys.stdin)
sys.exit(0 if any(r["uuid"] == sys.argv[1] and r.get("assigned_primary_uuid") == sys.argv[2]
                  for r in doc.get("receivers", [])) else 1)' "$receiver_uuid" "$sender_uuid" ||
  fail "the route request did not make a route: $(cat "$work/route.log")"
plays_after_10s "$work/routed.f32" "the routed receiver"
stop_last

# The receiver without a hub, playing the sender it is given.
start_on b b receiver_alone "$work/alone.f32" "$receiver_alone"
plays_after_10s "$work/alone.f32" "the receiver without a hub"
stop_last

# A sender and a hub: the hub's assignment (no route for this new receiver) replaces the sender,
# and the receiver says so.
inline=$(/usr/bin/python3 - "$readme" "$address_a" <<'EOF'
import re, sys
section = open(sys.argv[1]).read().split("### Two machines", 1)[1].split("\n### ", 1)[0]
command = re.search(r"`(ks_receiver --hub [^`]*)`", section).group(1)
print("build/bin/" + command.replace("192.168.1.10", sys.argv[2]))
EOF
)
start_on b b2 receiver_replaced "$work/replaced.f32" "$inline"
wait_for_text "$work/receiver_replaced.log" 30 "the hub's assignment replaces $address_a:4464 from the command line" ||
  fail "the receiver did not say that the hub's assignment replaced its sender"
# The main command on B, the section's receiver still running from the same folder.
cp "$launcher_program" "$work/b/build/bin/"
start_on b b recipe_receiver "" "$receiver_with_hub"
recipe_receiver=${pids[-1]}
wait_for_text "$work/recipe_receiver.log" 30 "\[receiver\] ready:" || fail "the section's receiver did not start"
start_on b b main_command "" "build/bin/Kestrune --no-browser"
wait_for_text "$work/main_command.log" 60 "Running" || fail "the main command did not start"
wait_for_text "$work/main_command.log" 30 "the receiver is not started: process $recipe_receiver (" ||
  fail "the main command does not name the receiver started by hand (process $recipe_receiver) as the one to stop"
grep -m1 "the receiver is not started" "$work/main_command.log"
# The receivers running on B from its folder, by process id.
receivers_on_b() {
  local pid
  for pid in $(ip netns pids ks_b); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$work/b/build/bin/ks_receiver" ] && echo "$pid"
  done
}
[ "$(receivers_on_b)" = "$recipe_receiver" ] ||
  fail "receivers $(receivers_on_b | tr '\n' ' ')run on B beside the one started by hand ($recipe_receiver)"
kill -INT "$recipe_receiver"
wait "$recipe_receiver" 2>/dev/null
wait_for_text "$work/main_command.log" 30 "the receiver's identity is free: starting the receiver" ||
  fail "the main command did not start its receiver once the one started by hand had ended"
running=""
end=$(( SECONDS + 30 ))
while [ "$SECONDS" -le "$end" ]; do
  running=$(receivers_on_b)
  [ -n "$running" ] && [ "$(echo "$running" | wc -l)" = 1 ] && break
  sleep 0.1
done
[ -n "$running" ] && [ "$(echo "$running" | wc -l)" = 1 ] ||
  fail "receivers '$(echo $running)' run on B after the one started by hand ended"
grep -q "the receiver ended" "$work/main_command.log" && fail "the main command's receiver ended"
echo "the main command's receiver runs as process $running"
echo "OK"
exit 0
