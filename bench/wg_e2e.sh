#!/usr/bin/env bash
# End-to-end WireGuard throughput, run on demand (root; not part of ./test):
# iperf3 through our tunnel (teskal_wg_tun) against wireguard-go, beside wireguard-go against wireguard-go on
# the same path: two network namespaces joined by a veth pair, the same keys, addresses and MTU.
# Ends with "ratio wg_e2e_vs_wireguard_go = <ours / theirs> (target >= 1.00)".
#
#   bench/wg_e2e.sh [seconds per run, default 8] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-8}
rounds=${2:-3}
mtu=1280  # what the service gives the tunnel interface

scripts/deps.sh
scripts/build.sh release teskal_wg_tun >/dev/null
tun_bin=$(pwd)/build/release/tools/wg/teskal_wg_tun

tag=$$
a=tkbe-a-$tag  # the client: wireguard-go, then ours
b=tkbe-b-$tag  # the relay: always wireguard-go
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns delete "$a" 2>/dev/null || true
  ip netns delete "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip link add "tkbea$tag" type veth peer name "tkbeb$tag"
ip link set "tkbea$tag" netns "$a"
ip link set "tkbeb$tag" netns "$b"
ip -n "$a" addr add 192.168.88.1/24 dev "tkbea$tag"
ip -n "$b" addr add 192.168.88.2/24 dev "tkbeb$tag"
ip -n "$a" link set "tkbea$tag" up
ip -n "$b" link set "tkbeb$tag" up

umask 077
wg genkey >"$work/a.key"
wg genkey >"$work/b.key"
a_pub=$(wg pubkey <"$work/a.key")
b_pub=$(wg pubkey <"$work/b.key")

# wireguard-go named $2 in namespace $1; waits for its control socket.
start_wg_go() {
  ip netns exec "$1" wireguard-go -f "$2" >"$work/$2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -S /var/run/wireguard/$2.sock ]] && return 0; sleep 0.05; done
  echo "wireguard-go $2 did not start" >&2
  cat "$work/$2.log" >&2
  exit 1
}

start_wg_go "$b" "tkbewb$tag"
ip netns exec "$b" wg set "tkbewb$tag" private-key "$work/b.key" listen-port 51820 \
  peer "$a_pub" allowed-ips 10.77.0.2/32
ip -n "$b" addr add 10.77.0.1/24 dev "tkbewb$tag"
ip -n "$b" link set "tkbewb$tag" mtu $mtu up
ip netns exec "$b" iperf3 -s -B 10.77.0.1 >/dev/null 2>&1 &
pids+=($!)

# Median of $rounds runs, in Mbit/s; $1 is "" (client to relay) or "-R" (relay to client).
measure() {
  local results=()
  for _ in $(seq "$rounds"); do
    local bps
    bps=$(ip netns exec "$a" iperf3 -c 10.77.0.1 -t "$secs" -J $1 2>/dev/null |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
    results+=("$bps")
  done
  printf '%s\n' "${results[@]}" | sort -g | awk '{v[NR]=$1} END {printf "%.0f", v[int((NR+1)/2)]/1e6}'
}

echo "== wireguard-go to wireguard-go"
start_wg_go "$a" "tkbewa$tag"
ref_pid=${pids[-1]}
ip netns exec "$a" wg set "tkbewa$tag" private-key "$work/a.key" \
  peer "$b_pub" allowed-ips 10.77.0.0/24 endpoint 192.168.88.2:51820
ip -n "$a" addr add 10.77.0.2/24 dev "tkbewa$tag"
ip -n "$a" link set "tkbewa$tag" mtu $mtu up
ip netns exec "$a" ping -c 1 -W 5 10.77.0.1 >/dev/null
ref_up=$(measure "")
ref_down=$(measure "-R")
echo "up ${ref_up} Mbit/s, down ${ref_down} Mbit/s"
kill "$ref_pid"
wait "$ref_pid" 2>/dev/null || true

echo "== ours to wireguard-go"
ip netns exec "$a" "$tun_bin" "tkbeta$tag" 10.77.0.2/24 $mtu 192.168.88.2 51820 "$b_pub" "$work/a.key" \
  >"$work/ours.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q connected "$work/ours.log" && break; sleep 0.05; done
grep -q connected "$work/ours.log" || { cat "$work/ours.log" >&2; exit 1; }
ip netns exec "$a" ping -c 1 -W 5 10.77.0.1 >/dev/null
ours_up=$(measure "")
ours_down=$(measure "-R")
echo "up ${ours_up} Mbit/s, down ${ours_down} Mbit/s"

python3 - "$ours_up" "$ours_down" "$ref_up" "$ref_down" <<'EOF'
import sys
ou, od, ru, rd = map(float, sys.argv[1:])
print(f"client to relay: {ou / ru:.2f} of wireguard-go; relay to client: {od / rd:.2f}")
print(f"ratio wg_e2e_vs_wireguard_go = {(ou + od) / (ru + rd):.2f} (target >= 1.00)")
EOF
