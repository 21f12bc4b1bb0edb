#!/usr/bin/env bash
# Hand-driven lab for looking at things:
#   tests/lab/lab.sh up [N] [SUBNET]   build N hosts (default 2) on SUBNET.0/24 (default 10.77.7)
#   tests/lab/lab.sh exec I CMD...     run CMD inside host I (e.g. build/wispernest)
#   tests/lab/lab.sh list              show the hosts of the lab
#   tests/lab/lab.sh down              stop everything inside and remove the lab
# The lab is named wnlab-sh-*; nothing is added to the machine's own namespace.
set -euo pipefail
name=wnlab-sh
cmd=${1:-}; shift || true
case "$cmd" in
  up)
    n=${1:-2}; subnet=${2:-10.77.7}
    ip netns add $name-sw
    ip -n $name-sw link set lo up
    ip -n $name-sw link add br0 type bridge
    ip -n $name-sw link set br0 up
    for i in $(seq 1 "$n"); do
      ns=$name-h$i
      ip netns add "$ns"
      ip -n "$ns" link set lo up
      ip -n "$ns" link add eth0 type veth peer name port$i netns $name-sw
      ip -n $name-sw link set port$i master br0 up
      ip -n "$ns" addr add "$subnet.$((10 + i))/24" dev eth0
      ip -n "$ns" link set eth0 up
      echo "host $i: $ns $subnet.$((10 + i))"
    done ;;
  exec)
    i=$1; shift
    exec ip netns exec $name-h$i "$@" ;;
  list)
    for ns in $(ip netns list | awk '{print $1}' | grep "^$name-h" || true); do
      echo "$ns $(ip -n "$ns" -o -4 addr show eth0 | awk '{print $4}')"
    done ;;
  down)
    for ns in $(ip netns list | awk '{print $1}' | grep "^$name-" || true); do
      for pid in $(ip netns pids "$ns"); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns"
    done ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
