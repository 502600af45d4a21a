#!/bin/bash
# The README's "Two machines" set-up behind a desktop's usual firewall on both machines, opened
# with the README's own nft commands, in two network namespaces joined by a veth pair: A
# (10.79.1.1) runs the hub and the sender, B (10.79.1.2) the receiver, routed from a shell on A.
# A's firewall (loopback and answers accepted, everything else dropped by the chain's policy) is
# opened from the start with the commands the section gives for every machine. B's ends in a rule that
# drops the rest, as many a desktop's does, so a rule appended after it would never act. Behind
# B's firewall the audio is dropped (it comes to a port the system chose, not as an answer to
# anything B sent), and everything must say so: the hub's status (the receiver "connecting",
# naming the sender in "no_audio_from", no packets), the receiver's console ("no audio arriving
# from"), the dashboard seen from B (a yellow dot, "no audio arriving from <sender>"). It drops
# what A opens towards B's TCP servers as well, whose ports the system chose too: the folder
# picker for B's receiver (the hub's "/api/fs") answers 502 "node unreachable", and the receiver's
# AAC stream cannot be reached from A. Then the section's nft commands are run on machine B, UDP
# first: the receiver must play the sender's tone and all three must say that audio arrives, while
# the folder picker and the stream stay out of reach as the README says; then TCP: the folder
# picker lists B's recording folders and the stream answers with AAC. Last, B starts a hub of its
# own and a sender reporting to it, as the main command does there, with no address of A's hub
# given: the two hubs must find each other by mDNS through both firewalls, A's hub must list B's
# sender within 10 s, and only A's hub (which led first) may lead.
#
# The commands are taken from the README as written and run as root: one that needs sudo fails
# the test (a machine installed with a root password has no sudo).
#
#   firewall.sh WORK_DIR README HUB_PROGRAM SENDER_PROGRAM RECEIVER_PROGRAM WEB_TESTS_DIR [SHOTS_DIR]
#
# The programs run on the virtual devices (a test tone in, a null output writing what it plays to
# a file). Exit 0 on success, 1 on failure, 77 (with the reason on the last line) when namespaces,
# nft or the browser are not available here. Everything it starts it stops, and the namespaces go
# with it. The dashboard's screenshots land in SHOTS_DIR (default WORK_DIR).
set -u

source "$(dirname "$0")/two_namespaces.sh"
in_private_mounts "$@"
script_arguments "$@"
web=$6
shots=${7:-$1}
address_a=10.79.1.1
address_b=10.79.1.2

for tool in ip curl nft node /usr/bin/python3 /usr/bin/chromium; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup.sh --test)"
done
[ -d "$web/node_modules/playwright-core" ] || skip "playwright-core is not installed in $web (scripts/setup.sh --test)"
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
mkdir -p "$shots"
two_namespaces ks_fw_ "$address_a" "$address_b"

# A desktop's firewall on a machine, in the table and chain of Debian's /etc/nftables.conf:
# loopback and answers accepted, the rest dropped by the chain's policy, or by a last rule.
desktop_firewall() {  # machine, policy|last-rule
  local policy=drop last=""
  [ "$2" = last-rule ] && policy=accept last=drop
  ip netns exec "ks_fw_$1" nft -f - <<EOF || skip "nft cannot make a firewall here"
table inet filter {
  chain input {
    type filter hook input priority filter; policy $policy;
    iif "lo" accept
    ct state established,related accept
    $last
  }
}
EOF
}
desktop_firewall a policy
desktop_firewall b last-rule

# The nft commands of the README's "Two machines" section (its indented lines that start with
# "nft", or "sudo nft"), the same on every machine, with the README's network and machine addresses
# replaced by this one's: "all" prints them all, "udp" and "tcp" those for one protocol.
readme_rules() {  # all | udp | tcp
  /usr/bin/python3 - "$readme" "$address_a" "$address_b" "$@" <<'EOF'
import sys
readme, address_a, address_b, which = sys.argv[1:5]
section = open(readme).read().split("### Two machines", 1)[1].split("\n### ", 1)[0]
network = address_a.rsplit(".", 1)[0] + ".0/24"
for line in section.split("\n"):
    command = line.strip()
    if not line.startswith("    ") or not command.removeprefix("sudo ").startswith("nft "):
        continue
    if which == "all" or "l4proto " + which in command:
        print(command.replace("192.168.1.0/24", network).replace("192.168.1.10", address_a)
              .replace("192.168.1.11", address_b))
EOF
}
a_rules=$(readme_rules all)
udp_rules=$(readme_rules udp)
tcp_rules=$(readme_rules tcp)
[ -n "$a_rules" ] || fail "the README's Two machines section shows no nft command"
[ -n "$udp_rules" ] || fail "the README's Two machines section shows no nft command for UDP"
[ -n "$tcp_rules" ] || fail "the README's Two machines section shows no nft command for TCP"
echo "the README's commands for every machine: $a_rules"

# Runs the README's commands on a machine, as root, as written.
apply_rules() {  # machine, commands
  local rule
  while read -r rule; do
    case "$rule" in
      sudo\ *) fail "the README's command needs sudo, which a machine with a root password lacks: $rule" ;;
    esac
    ip netns exec "ks_fw_$1" bash -c "$rule" || fail "the README's command does not apply: $rule"
  done <<<"$2"
}
apply_rules a "$a_rules"

for machine in a b; do
  mkdir -p "$work/$machine/build/bin"
  cp "$hub_program" "$sender_program" "$receiver_program" "$work/$machine/build/bin/"
done

# Runs a program in the background on a machine, from its folder, on the virtual devices.
start_on() {
  local side=$1 log=$2 playback=$3
  shift 3
  (cd "$work/$side" && exec ip netns exec "ks_fw_$side" env KS_AUDIO_BACKEND=virtual HOME="$work/$side" \
    KS_VIRTUAL_PLAYBACK_FILE="$playback" "$@" >"$work/$log.log" 2>&1) &
  pids+=($!)
}

status() { status_on a; }
status_on() { ip netns exec "ks_fw_$1" curl -s --max-time 5 http://127.0.0.1:4466/api/status; }

# Waits (60 s at most) until the receiver's entry in the status satisfies a Python expression on
# `r`; prints the entry's audio members last seen.
wait_for_receiver() {
  local doc seen=""
  for _ in $(seq 1 600); do
    doc=$(status)
    seen=$(/usr/bin/python3 -c '
import json, sys
r = [r for r in json.loads(sys.argv[1]).get("receivers", []) if r["uuid"] == sys.argv[2]][0]
print("state %s, no_audio_from %s, packets_rx %s, current_peer %s:%s" % (r["state"], r.get("no_audio_from"),
      r["packets_rx"], r["current_peer_ip"], r["current_peer_port"]))
sys.exit(0 if eval(sys.argv[3]) else 1)' "$doc" "$receiver_uuid" "$1" 2>/dev/null) && { echo "status: $seen"; return 0; }
    sleep 0.1
  done
  echo "status: ${seen:-(no receiver)}"
  return 1
}

# Waits (30 s at most) until the last second played holds the test tone (left 0.5, right 0.45).
plays_the_tone() {
  local peaks
  for _ in $(seq 1 300); do
    peaks=$(last_second_peaks "$1")
    peaks_are_the_tone $peaks &&
      { echo "played: last second's peaks $peaks"; return 0; }
    sleep 0.1
  done
  echo "played: last second's peaks $peaks"
  return 1
}

# The folder picker's request for the receiver's recording folders, through the hub on A: prints
# the answer and, on a line of its own, the HTTP status.
folder_picker() {
  ip netns exec ks_fw_a curl -s --max-time 20 -w '\n%{http_code}' -X POST http://127.0.0.1:4466/api/fs \
    -d "{\"target_uuid\": \"$receiver_uuid\", \"op\": \"list\", \"path\": \"\"}"
}

# The first bytes of the receiver's AAC stream, asked for from A, into a file; false when none came.
listen_from_a() {  # file
  ip netns exec ks_fw_a curl -s --connect-timeout 5 --max-time 15 "$aac_url" 2>/dev/null | head -c 4096 >"$1"
  [ -s "$1" ]
}

# Whether a file starts with an ADTS frame (the sync word, twelve bits set).
is_adts() {
  /usr/bin/python3 -c '
import sys
b = open(sys.argv[1], "rb").read(2)
sys.exit(0 if len(b) == 2 and b[0] == 0xFF and b[1] & 0xF0 == 0xF0 else 1)' "$1"
}

# What the README says of a machine B without the TCP rule: the folder picker for B's programs
# answers "node unreachable", and B's AAC stream cannot be reached.
tcp_shut_out() {
  local answer
  answer=$(folder_picker)
  echo "folder picker: $(echo "$answer" | tr '\n' ' ')"
  [ "$(echo "$answer" | tail -1)" = 502 ] && echo "$answer" | grep -q '"error":"node unreachable"' ||
    fail "the folder picker for the receiver does not answer 502 \"node unreachable\" behind the firewall"
  listen_from_a "$work/aac-shut.bin" && fail "the receiver's AAC stream answers from behind the firewall"
  echo "AAC stream: not reached"
}

dashboard() {  # silent|playing, screenshot name
  ip netns exec ks_fw_b node "$web/receiver_audio.mjs" "http://$address_a:4466/" "$receiver_uuid" "$1" \
    "$sender_name" "$shots/firewall-$2.png"
}

start_on a hub "" build/bin/ks_hub
wait_for_text "$work/hub.log" 30 "Hub running." || fail "the hub did not start"
start_on a sender "" build/bin/ks_sender --hub "$address_a"
wait_for_text "$work/sender.log" 30 "\[sender\] ready:" || fail "the sender did not start"
start_on b receiver "$work/played.f32" build/bin/ks_receiver --hub "$address_a"
wait_for_text "$work/receiver.log" 30 "\[receiver\] ready:" || fail "the receiver did not start"

found=""
for _ in $(seq 1 300); do
  found=$(status | /usr/bin/python3 -c '
import json, sys
doc = json.load(sys.stdin)
senders = [s for s in doc.get("senders", []) if s.get("port") == 4464]
receivers = [r["uuid"] for r in doc.get("receivers", [])]
# The hub takes edits once it knows that it leads.
if senders and receivers and doc["hub"]["ha"]["role"] == "leader":
    s = senders[0]
    prefix = (s["hostname"] or s["ip"]) + " / "
    name = s["name"][len(prefix):] if s["name"].startswith(prefix) else s["name"]
    print(s["uuid"], receivers[0], name)' 2>/dev/null)
  [ -n "$found" ] && break
  sleep 0.1
done
[ -n "$found" ] || fail "the hub does not list the sender and the receiver"
read -r sender_uuid receiver_uuid sender_name <<<"$found"
ip netns exec ks_fw_a curl -s -X PUT http://127.0.0.1:4466/api/config \
  -d "{\"version\": 1, \"routes\": [{\"receiver_uuid\": \"$receiver_uuid\", \"primary_sender_uuid\": \"$sender_uuid\"}]}" \
  >"$work/route.log" || fail "the route request failed"
grep -q "\"primary_sender_uuid\":\"$sender_uuid\"" "$work/route.log" || fail "the hub refused the route"

# The receiver's stream, once its register has told the hub of it.
aac_url=""
end=$(( SECONDS + 30 ))
while [ -z "$aac_url" ] && [ "$SECONDS" -le "$end" ]; do
  aac_url=$(status | /usr/bin/python3 -c '
import json, sys
print([r for r in json.load(sys.stdin)["receivers"] if r["uuid"] == sys.argv[1]][0].get("aac_url", ""))' "$receiver_uuid")
  [ -n "$aac_url" ] || sleep 0.1
done
case "$aac_url" in
  "http://$address_b:"*/stream.aac) echo "the receiver's AAC stream: $aac_url" ;;
  *) fail "the hub shows no AAC stream of the receiver at $address_b (aac_url '$aac_url')" ;;
esac

echo "--- behind the firewall"
wait_for_receiver "r['state'] == 'connecting' and r.get('no_audio_from') == '$address_a:4464' and r['packets_rx'] == 0" ||
  fail "the status does not say that no audio arrives from $address_a:4464"
wait_for_text "$work/receiver.log" 30 "no audio arriving from $address_a:4464" ||
  fail "the receiver's console does not say that no audio arrives"
grep -m1 "no audio arriving" "$work/receiver.log"
dashboard silent dashboard-no-audio || fail "the dashboard does not say that no audio arrives"
[ "$(last_second_peaks "$work/played.f32")" = "0.000 0.000" ] || fail "audio played through the firewall"
tcp_shut_out

echo "--- with the README's rule for UDP"
apply_rules b "$udp_rules"
plays_the_tone "$work/played.f32" || fail "the receiver does not play the tone with the README's rule"
wait_for_receiver "r['state'] == 'streaming' and 'no_audio_from' not in r and r['packets_rx'] > 0" ||
  fail "the status does not say that audio arrives"
wait_for_text "$work/receiver.log" 30 "audio from $sender_uuid started" ||
  fail "the receiver's console does not say that audio arrives"
dashboard playing dashboard-audio || fail "the dashboard does not show the receiver playing"
tcp_shut_out

echo "--- with the README's rule for TCP as well"
apply_rules b "$tcp_rules"
answer=$(folder_picker)
echo "folder picker: $(echo "$answer" | tr '\n' ' ')"
[ "$(echo "$answer" | tail -1)" = 200 ] || fail "the folder picker does not list the receiver's folders"
echo "$answer" | head -n -1 | /usr/bin/python3 -c '
import json, sys
entries = json.load(sys.stdin)["entries"]
sys.exit(0 if any(e["is_dir"] and e["path"] == sys.argv[1] for e in entries) else 1)' "$work/b/build/bin/config/recordings" ||
  fail "the folder picker does not list the receiver's recording folder $work/b/build/bin/config/recordings"
listen_from_a "$work/aac.bin" || fail "the receiver's AAC stream does not answer with the README's rules"
is_adts "$work/aac.bin" || fail "the receiver's AAC stream answers with something other than AAC"
echo "AAC stream: $(stat -c %s "$work/aac.bin") bytes of ADTS from $aac_url"

echo "--- a hub on B as well, found by mDNS"
start_on b hub_b "" build/bin/ks_hub
wait_for_text "$work/hub_b.log" 30 "Hub running." || fail "B's hub did not start"
start_on b sender_b "" build/bin/ks_sender --hub 127.0.0.1
wait_for_text "$work/sender_b.log" 30 "\[sender\] ready:" || fail "B's sender did not start"
b_sender=$(grep -m1 -o '\[sender\] ready: .* ([0-9a-f-]*)$' "$work/sender_b.log" | grep -o '([0-9a-f-]*)$' | tr -d '()')
[ -n "$b_sender" ] || fail "B's sender did not name its UUID"
# A hub's election as its status shows it: "role peers".
election() {  # machine
  status_on "$1" | /usr/bin/python3 -c '
import json, sys
ha = json.load(sys.stdin)["hub"]["ha"]
print(ha["role"], ha["peers"])' 2>/dev/null
}
lists_b_sender() {
  status | /usr/bin/python3 -c '
import json, sys
sys.exit(0 if any(s["uuid"] == sys.argv[1] for s in json.load(sys.stdin).get("senders", [])) else 1)' "$b_sender" 2>/dev/null
}
listed=""
end=$(( SECONDS + 10 ))
while [ "$SECONDS" -lt "$end" ]; do
  lists_b_sender && { listed=yes; break; }
  sleep 0.1
done
echo "hubs: A $(election a), B $(election b) (role, peers)"
[ -n "$listed" ] || fail "A's hub does not list B's sender within 10 s of its start"
echo "A's hub lists B's sender $b_sender"
# Each knows the other, and only A's leads.
met=""
for _ in $(seq 1 300); do
  [ "$(election a)" = "leader 1" ] && [ "$(election b)" = "standby 1" ] && { met=yes; break; }
  sleep 0.1
done
[ -n "$met" ] || fail "the hubs did not settle on one leader: A $(election a), B $(election b) (role, peers)"
echo "OK"
exit 0
