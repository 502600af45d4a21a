#!/bin/bash
# A hub and a sender answering mDNS beside avahi-daemon on a machine with two interfaces.
#
#   avahi_side_by_side.sh WORK_DIR HUB_PROGRAM SENDER_PROGRAM
#
# Builds a network namespace with two veth interfaces (the multicast route on the second, so the
# first address is not the one the route would pick), runs a private avahi-daemon there (its own
# configuration, its own D-Bus, its own /run; the machine's avahi and D-Bus are never touched),
# starts the hub and the sender in it, and waits until `avahi-browse -rt` resolves both services.
# Then avahi's log must hold no conflict. Exit 0 on success, 1 on failure, 77 (with the reason on
# the last line) when avahi or namespaces are not available here. Everything it starts it stops.
set -u

if [ -z "${KS_AVAHI_PRIVATE_MOUNTS:-}" ]; then
  # A mount namespace of our own: /run (namespaces, avahi's runtime files) is private to this run.
  export KS_AVAHI_PRIVATE_MOUNTS=1
  exec unshare -m --propagation private "$0" "$@"
fi

work=$1
hub_program=$2
sender_program=$3

skip() { echo "SKIP: $*"; exit 77; }
for tool in avahi-daemon avahi-browse dbus-daemon ip; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/packages.test lists it)"
done
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
mkdir -p /run/netns /run/avahi-daemon /run/dbus

ns=ksavahi
pids=()
# Every process started here is exec'd in place, so each pid is the program itself; whatever still
# runs inside the namespace when it goes is ended too.
cleanup() {
  local left
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for _ in $(seq 1 100); do
    left=$(ip netns pids "$ns" 2>/dev/null)
    [ -z "$left" ] && break
    kill $left 2>/dev/null
    sleep 0.1
  done
  left=$(ip netns pids "$ns" 2>/dev/null)
  [ -n "$left" ] && kill -KILL $left 2>/dev/null
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
}
trap cleanup EXIT

ip netns add "$ns" || skip "cannot create a network namespace"
in_ns() { ip netns exec "$ns" "$@"; }
# Two links to this namespace; the far ends stay here.
for i in 1 2; do
  ip link add "ks$i" type veth peer name "kp$i" || skip "cannot create veth interfaces"
  ip link set "ks$i" netns "$ns"
  ip addr add "10.77.$i.2/24" dev "kp$i"
  ip link set "kp$i" up
  in_ns ip addr add "10.77.$i.1/24" dev "ks$i"
  in_ns ip link set "ks$i" up
done
in_ns ip link set lo up
in_ns ip route add 224.0.0.0/4 dev ks2

cat > "$work/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/dbus.conf" --nofork --nopidfile >"$work/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"

mkdir -p "$work/services"
mount --bind "$work/services" /etc/avahi/services 2>/dev/null  # publish nothing of the machine's own
cat > "$work/avahi-daemon.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=ks1,ks2
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

# Waits up to $2 seconds for file $1 to contain text $3.
wait_for_text() {
  for _ in $(seq 1 $(( $2 * 10 ))); do
    grep -q -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

for _ in $(seq 1 100); do [ -S "$work/bus" ] && break; sleep 0.1; done
[ -S "$work/bus" ] || skip "the private D-Bus did not start: $(cat "$work/dbus.log")"

ip netns exec "$ns" avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --debug \
  >"$work/avahi.log" 2>&1 &
pids+=($!)
wait_for_text "$work/avahi.log" 30 "Server startup complete" ||
  skip "avahi-daemon did not start: $(tail -3 "$work/avahi.log" | tr '\n' ' ')"

(cd "$work" && KS_AUDIO_BACKEND=virtual HOME="$work" exec ip netns exec "$ns" "$hub_program" --udp-port 4465 \
  --http-port 4466 --config "$work/hub.json" >"$work/hub.log" 2>&1) &
pids+=($!)
(cd "$work" && KS_AUDIO_BACKEND=virtual HOME="$work" exec ip netns exec "$ns" "$sender_program" --hub 10.77.1.1:4465 \
  --device "Test Tone 2ch" 4470 >"$work/sender.log" 2>&1) &
pids+=($!)
wait_for_text "$work/hub.log" 30 "advertising hub" || { echo "the hub did not advertise"; cat "$work/hub.log"; exit 1; }
wait_for_text "$work/sender.log" 30 "advertising as" || { echo "the sender did not advertise"; cat "$work/sender.log"; exit 1; }

# Resolved services print "=;interface;IPv4;name;type;domain;host;address;port;txt".
resolved=0
for _ in $(seq 1 30); do
  in_ns avahi-browse -rtp _Kestrune._udp >"$work/browse-sender.txt" 2>&1
  in_ns avahi-browse -rtp _Kestrune-hub._udp >"$work/browse-hub.txt" 2>&1
  if grep -q '^=;.*;_Kestrune._udp;local;.*;4470;' "$work/browse-sender.txt" &&
     grep -q '^=;.*;_Kestrune-hub._udp;local;.*;4465;' "$work/browse-hub.txt"; then
    resolved=1
    break
  fi
done
echo "--- avahi-browse"
cat "$work/browse-sender.txt" "$work/browse-hub.txt"
echo "--- avahi log"
cat "$work/avahi.log"
[ "$resolved" = 1 ] || { echo "FAIL: avahi-browse did not resolve both services"; exit 1; }
if grep -qi "conflict" "$work/avahi.log"; then
  echo "FAIL: avahi logged a conflict"
  exit 1
fi
# Each resolved service carries an address of the interface it was found on: its IPv4 address, or
# (avahi may resolve the host name to its AAAA record) that interface's own IPv6 link-local one.
own_addresses() {
  echo "10.77.$1.1"
  in_ns ip -6 -o addr show dev "ks$1" scope link | awk '{ sub("/.*", "", $4); print $4 }'
}
if grep -h '^=;' "$work/browse-sender.txt" "$work/browse-hub.txt" |
   awk -F';' -v ks1="$(own_addresses 1 | tr '\n' ' ')" -v ks2="$(own_addresses 2 | tr '\n' ' ')" '
     function owns(list, address) { return index(" " list, " " address " ") > 0 }
     { address = $8; sub(/%.*/, "", address) }
     ($2 == "ks1" && !owns(ks1, address)) || ($2 == "ks2" && !owns(ks2, address)) { bad = 1 }
     END { exit !bad }'; then
  echo "FAIL: a service resolved to the address of another interface"
  exit 1
fi
# From the far end of the second link: the sender's answer to a question asked there comes from
# that interface's own address (never 0.0.0.0), with IP TTL 255, and its A record names it.
cat > "$work/ask.py" <<'EOF'
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton("10.77.2.2"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.2.2"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
s.settimeout(10)
q = struct.pack("!HHHHHH", 0, 0, 1, 0, 0, 0)
for label in b"_Kestrune._udp.local".split(b"."):
    q += bytes([len(label)]) + label
q += b"\0" + struct.pack("!HH", 12, 1)
s.sendto(q, ("224.0.0.251", 5353))
while True:
    data, anc, _, src = s.recvmsg(2048, socket.CMSG_SPACE(4))
    if src[0] == "10.77.2.2" or len(data) < 12 or not data[2] & 0x80:
        continue  # our own question, or not an answer
    ttl = next((struct.unpack("i", d)[0] for l, t, d in anc if t == 2), -1)  # 2: IP_TTL
    a = data.find(b"\x00\x01\x00\x01")  # type A, class IN; then TTL, length and the address
    addr = socket.inet_ntoa(data[a + 10:a + 14]) if a > 0 else "none"
    print("source", src[0], "ttl", ttl, "a", addr, flush=True)
    break
EOF
if [ -x /usr/bin/python3 ]; then
  answer=$(/usr/bin/python3 "$work/ask.py" 2>&1)
  echo "--- answer on the second link: $answer"
  [ "$answer" = "source 10.77.2.1 ttl 255 a 10.77.2.1" ] || { echo "FAIL: unexpected answer"; exit 1; }
fi
echo "OK"
exit 0
