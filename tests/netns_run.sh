#!/bin/sh
# Runs a command inside a fresh network namespace that has only a loopback interface, with
# multicast routed over it. Programs announce themselves by mDNS, so tests never run them on the
# machine's real network; inside the namespace every port is also free, whatever else runs.
if [ -z "$KS_IN_NETNS" ]; then
  export KS_IN_NETNS=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare -n "$0" "$@"
  else
    exec unshare -rn "$0" "$@"
  fi
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo 2>/dev/null
exec "$@"
