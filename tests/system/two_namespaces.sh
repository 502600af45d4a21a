# Two machines made of network namespaces joined by a veth pair, for this folder's scripts: source
# it, then call in_private_mounts "$@" and two_namespaces. The script sets `work` (its logs are
# "$work"/*.log) before calling fail, and adds what it starts in the background to `pids`.

# Runs the sourcing script again in a mount namespace of its own, so that /run/netns is private to
# this run.
in_private_mounts() {
  if [ -z "${KS_TWO_NAMESPACES_PRIVATE_MOUNTS:-}" ]; then
    export KS_TWO_NAMESPACES_PRIVATE_MOUNTS=1
    exec unshare -m --propagation private /bin/bash "$0" "$@"
  fi
}

# The first arguments of every such script: WORK_DIR README HUB_PROGRAM SENDER_PROGRAM RECEIVER_PROGRAM.
script_arguments() {
  work=$1
  readme=$2
  hub_program=$3
  sender_program=$4
  receiver_program=$5
}

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; for log in "$work"/*.log; do echo "--- $log"; cat "$log"; done; exit 1; }

pids=()

# Namespaces "<prefix>a" and "<prefix>b" holding the veth ends "<prefix>a0" (address_a/24) and
# "<prefix>b0" (address_b/24), multicast routed over the pair. They go, with every process in
# `pids`, when the script exits.
two_namespaces() {  # prefix, address_a, address_b
  local prefix=$1 address_a=$2 address_b=$3 side address
  mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
  mkdir -p /run/netns
  namespace_prefix=$prefix
  trap cleanup_namespaces EXIT
  ip netns add "${prefix}a" || skip "cannot create a network namespace"
  ip netns add "${prefix}b" || skip "cannot create a network namespace"
  ip link add "${prefix}a0" type veth peer name "${prefix}b0" || skip "cannot create veth interfaces"
  ip link set "${prefix}a0" netns "${prefix}a"
  ip link set "${prefix}b0" netns "${prefix}b"
  for side in a b; do
    address=$([ $side = a ] && echo "$address_a" || echo "$address_b")
    ip netns exec "$prefix$side" ip addr add "$address/24" dev "$prefix${side}0"
    ip netns exec "$prefix$side" ip link set "$prefix${side}0" up
    ip netns exec "$prefix$side" ip link set lo up
    ip netns exec "$prefix$side" ip route add 224.0.0.0/4 dev "$prefix${side}0"
  done
}

cleanup_namespaces() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "${namespace_prefix}a" 2>/dev/null
  ip netns del "${namespace_prefix}b" 2>/dev/null
}

wait_for_text() {  # file, seconds, text
  for _ in $(seq 1 $(( $2 * 10 ))); do
    grep -q -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The peak of each channel over the last second played, "left right".
last_second_peaks() {
  /usr/bin/python3 - "$1" <<'PYTHON'
import array, sys
a = array.array("f")
try:
    a.frombytes(open(sys.argv[1], "rb").read()[-48000 * 8:])
except (OSError, ValueError):
    pass
print("%.3f %.3f" % (max([abs(v) for v in a[0::2]] or [0]), max([abs(v) for v in a[1::2]] or [0])))
PYTHON
}

# Whether "left right" peaks are the test tone's (left 0.5, right 0.45).
peaks_are_the_tone() {
  /usr/bin/python3 -c "import sys; l, r = map(float, sys.argv[1:]); sys.exit(0 if abs(l - 0.5) < 0.01 and abs(r - 0.45) < 0.01 else 1)" "$@"
}
