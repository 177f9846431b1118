#!/usr/bin/env bash
# The network test bed of bench/net: namespaces joined by bridges in a "switch" namespace, with
# the first viewer behind a tap pair that a vde hub and a wirefilter shape. Nothing links the bed
# to the machine's own namespace, so its traffic cannot leave it.
#
# Usage: bed.sh run PREFIX DRIVER [ARGS...]   build the bed, run DRIVER inside the service's
#                                             namespace, remove the bed on any exit
#                                             (NET_BED_PREFIX names PREFIX to it)
#        bed.sh down PREFIX                   remove whatever is left of a bed, its processes
#                                             included
#
# Namespaces: PREFIX-sw (bridges "core" and "bv1"), PREFIX-svc (service, encoder, STUN),
# PREFIX-turn (TURN relay), PREFIX-v1 (shaped viewer), PREFIX-v2 (clean viewer on "core").
# The taps "tcore" (on core) and "tv1" (on bv1) are the two ends of the shaped link.
# Addresses are from 198.18.0.0/15, the range set aside for benchmarking networks.
set -euo pipefail

SUBNET_BITS=24
declare -A ADDRESS=([svc]=198.18.0.1 [turn]=198.18.0.2 [v1]=198.18.0.11 [v2]=198.18.0.12)

host_namespaces() { echo svc turn v1 v2; }

ns_up() {
  local ns=$1
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  # No IPv6 at all: no router solicitations or link-local candidates to muddy the numbers.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# A host namespace joined to a bridge of the switch by a veth pair ("eth0" on the host's side).
attach_host() {
  local prefix=$1 host=$2 bridge=$3
  local ns="$prefix-$host"
  ns_up "$ns"
  ip -n "$prefix-sw" link add "$host" type veth peer name eth0 netns "$ns"
  ip -n "$prefix-sw" link set "$host" master "$bridge" up
  ip -n "$ns" addr add "${ADDRESS[$host]}/$SUBNET_BITS" dev eth0
  ip -n "$ns" link set eth0 up
}

bridge_up() {
  local sw=$1 name=$2
  ip -n "$sw" link add "$name" type bridge
  # Forward at once: no spanning tree, no learning delay.
  ip -n "$sw" link set "$name" type bridge stp_state 0 forward_delay 0
  ip -n "$sw" link set "$name" up
}

up() {
  local prefix=$1 sw="$1-sw"
  ns_up "$sw"
  bridge_up "$sw" core
  bridge_up "$sw" bv1
  for tap in tcore tv1; do ip -n "$sw" tuntap add "$tap" mode tap; done
  ip -n "$sw" link set tcore master core up
  ip -n "$sw" link set tv1 master bv1 up
  attach_host "$prefix" svc core
  attach_host "$prefix" turn core
  attach_host "$prefix" v2 core
  attach_host "$prefix" v1 bv1
}

down() {
  local prefix=$1
  for ns in sw $(host_namespaces); do
    if ip netns list | grep -qw "^$prefix-$ns"; then
      # Whatever still runs in the bed is the bed's own, left by a run that was killed outright.
      ip netns pids "$prefix-$ns" | xargs -r kill -KILL 2>/dev/null || true
      ip netns del "$prefix-$ns" || true
    fi
  done
}

# Global: the EXIT trap runs after run() has returned.
driver_pid=""

run() {
  if [ "$(id -u)" -ne 0 ]; then echo "bed.sh: network namespaces need root" >&2; exit 1; fi
  bed_prefix=$1
  shift
  # Whatever ends the run, the bed goes with it; the driver ends its own processes first.
  cleanup() {
    trap - EXIT INT TERM
    if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
      kill -TERM "$driver_pid" 2>/dev/null || true
      wait "$driver_pid" 2>/dev/null || true
    fi
    down "$bed_prefix"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up "$bed_prefix"
  export NET_BED_PREFIX="$bed_prefix"
  ip netns exec "$bed_prefix-svc" "$@" &
  driver_pid=$!
  local status=0
  wait "$driver_pid" || status=$?
  driver_pid=""
  return "$status"
}

case "${1:-}" in
  run) shift; run "$@" ;;
  down) down "$2" ;;
  *) echo "usage: $0 run PREFIX DRIVER [ARGS...] | down PREFIX" >&2; exit 2 ;;
esac
