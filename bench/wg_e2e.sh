#!/usr/bin/env bash
# End-to-end WireGuard throughput of the client, per client core, run on demand (root; not part of ./test).
#
# Two clients, wireguard-go (the reference) and ours (teskal_wg_tun), each in a network namespace of its own
# with a veth link to one relay namespace. Both clients use the same keys' kind, addresses, MTU and path, and
# are pinned to the same CPUs (CLIENT_CPUS); the relay has more CPUs than the client (RELAY_CPUS), so the
# relay is not what limits; iperf3's two ends run on CPUs of their own.
# The relay (RELAY) is by default our engine (teskal_wg_relay, one per client, two threads each), which sends
# as a server's stack does: runs of datagrams in segmented sends, so a burst reaches the client's side as one
# burst, as through a NIC with segmentation offload, receive coalescing and interrupt moderation. RELAY=
# wireguard-go serves both clients from the wireguard-go that Debian packages, which sends every datagram in
# a call of its own: each then reaches the client as an interrupt of its own (one inter-processor interrupt
# per datagram in this model), a path harsher than any NIC's that both clients pay for, and that relay also
# limits the upload.
# As on two machines, the kernel's receive work of each end of a link runs on the CPUs of its own side
# (receive packet steering): the relay's end on the relay's CPUs, the client's end on the client's. (Left to
# itself the kernel would do the relay's receive work on the client's CPU, in the sender's context, and the
# other way round.) The tunnel devices are left as the kernel runs them: what is written to one is handled
# in the writer's context, as on any machine.
# Runs interleave the clients (reference, ours, ours, reference, ...) in each direction. Each run records
# the bytes iperf3 moved and the client process's CPU time (user + system from /proc, which includes the
# kernel work done on its behalf), so the figures are throughput per client CPU second, the median of the
# rounds, with the spread of the per-round ratios (each round's ours / reference).
# Ends with one line per direction:
#   ratio wg_e2e_up_per_core_vs_wireguard_go = <ours / theirs> (target >= 1.50) ...
#   ratio wg_e2e_down_per_core_vs_wireguard_go = <ours / theirs> (target >= 1.50) ...
#
#   bench/wg_e2e.sh [seconds per run, default 5] [rounds, default 5]
#   CLIENT_CPUS=1 LOAD_CPU=2 RELAY_CPUS=3-6 SERVER_CPU=7 WG_E2E_PREFIX=tkwe DIRECTIONS="up down" \
#     RELAY=engine|wireguard-go bench/wg_e2e.sh
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-5}
mtu=1280  # what the service gives the tunnel interface
client_cpus=${CLIENT_CPUS:-1}
load_cpu=${LOAD_CPU:-2}
relay_cpus=${RELAY_CPUS:-3-6}
server_cpu=${SERVER_CPU:-7}
relay_kind=${RELAY:-engine}
case $relay_kind in engine | wireguard-go) ;; *) echo "wg_e2e: RELAY is engine or wireguard-go" >&2; exit 2 ;; esac

if [[ $(id -u) -ne 0 ]]; then
  echo "wg_e2e: needs root (network namespaces)" >&2
  exit 1
fi
scripts/deps.sh
scripts/build.sh release teskal_wg_tun teskal_wg_relay >/dev/null
tun_bin=$(pwd)/build/release/tools/wg/teskal_wg_tun
relay_bin=$(pwd)/build/release/tools/wg/teskal_wg_relay

# Every name carries a per-run suffix, so two runs (or another suite) never tear each other down.
p=${WG_E2E_PREFIX:-tkwe}$(printf '%04x' $(($$ % 65536)))
ref=$p-r   # namespace of the reference client
our=$p-o   # namespace of our client
rel=$p-b   # the relay
work=$(mktemp -d "/tmp/$p.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$ref" "$our" "$rel"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ns in "$ref" "$our" "$rel"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
# link NAMESPACE SUBNET: a veth pair from the client namespace to the relay (.1 client, .2 relay).
link() {
  ip link add "${1}v" type veth peer name "${1}w"
  ip link set "${1}v" netns "$1"
  ip link set "${1}w" netns "$rel"
  ip -n "$1" addr add "$2.1/24" dev "${1}v"
  ip -n "$rel" addr add "$2.2/24" dev "${1}w"
  ip -n "$1" link set "${1}v" up
  ip -n "$rel" link set "${1}w" up
}
link "$ref" 192.168.88
link "$our" 192.168.89

# steer NAMESPACE DEVICE CPULIST: receive processing of the device on those CPUs.
steer() {
  local mask
  mask=$(python3 -c 'import sys
m = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    for c in range(int(a), int(b or a) + 1): m |= 1 << c
print(format(m, "x"))' "$3")
  ip netns exec "$1" sh -c "echo $mask > /sys/class/net/$2/queues/rx-0/rps_cpus"
}
for ns in "$ref" "$our"; do
  steer "$ns" "${ns}v" "$client_cpus"
  steer "$rel" "${ns}w" "$relay_cpus"
done

umask 077
for k in relay ref our; do wg genkey >"$work/$k.key"; done
relay_pub=$(wg pubkey <"$work/relay.key")

# wireguard-go named $2 in namespace $1 on CPUs $3; waits for its control socket.
start_wg_go() {
  ip netns exec "$1" taskset -c "$3" wireguard-go -f "$2" >"$work/$2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -S /var/run/wireguard/$2.sock ]] && return 0; sleep 0.05; done
  echo "wireguard-go $2 did not start" >&2
  cat "$work/$2.log" >&2
  exit 1
}
# CPU time (user + system, in clock ticks) of process $1. `ip netns exec` and taskset exec, so a job started
# through them has the id of the program itself.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

if [[ $relay_kind == engine ]]; then
  # One relay per client, each with a device, an address and a port of its own.
  # start_relay WHO PORT SUBNET
  start_relay() {
    ip netns exec "$rel" taskset -c "$relay_cpus" "$relay_bin" "${p}b$1" "$3.1/24" $mtu "$2" \
      "$(wg pubkey <"$work/$1.key")" "$work/relay.key" >"$work/relay-$1.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q listening "$work/relay-$1.log" && break; sleep 0.05; done
    grep -q listening "$work/relay-$1.log" || { cat "$work/relay-$1.log" >&2; exit 1; }
  }
  start_relay ref 51820 10.77.1
  relay_ref_pid=${pids[-1]}
  start_relay our 51821 10.77.2
  relay_our_pid=${pids[-1]}
  ref_net=10.77.1 our_net=10.77.2 our_port=51821
else
  start_wg_go "$rel" "${p}b" "$relay_cpus"
  relay_ref_pid=${pids[-1]} relay_our_pid=${pids[-1]}
  ip netns exec "$rel" wg set "${p}b" private-key "$work/relay.key" listen-port 51820 \
    peer "$(wg pubkey <"$work/ref.key")" allowed-ips 10.77.0.2/32 \
    peer "$(wg pubkey <"$work/our.key")" allowed-ips 10.77.0.3/32
  ip netns exec "$rel" sysctl -qw "net.ipv6.conf.${p}b.disable_ipv6=1" 2>/dev/null || true
  ip -n "$rel" addr add 10.77.0.1/24 dev "${p}b"
  ip -n "$rel" link set "${p}b" mtu $mtu up
  ref_net=10.77.0 our_net=10.77.0 our_port=51820
fi
ip netns exec "$rel" taskset -c "$server_cpu" iperf3 -s >/dev/null 2>&1 &
pids+=($!)

echo "== reference client: wireguard-go on CPUs $client_cpus"
start_wg_go "$ref" "${p}r" "$client_cpus"
ref_pid=${pids[-1]}
ip netns exec "$ref" wg set "${p}r" private-key "$work/ref.key" \
  peer "$relay_pub" allowed-ips $ref_net.0/24 endpoint 192.168.88.2:51820
ip netns exec "$ref" sysctl -qw "net.ipv6.conf.${p}r.disable_ipv6=1" 2>/dev/null || true
ip -n "$ref" addr add $ref_net.2/24 dev "${p}r"
ip -n "$ref" link set "${p}r" mtu $mtu up
ip netns exec "$ref" ping -c 1 -W 5 $ref_net.1 >/dev/null

echo "== our client: teskal_wg_tun on CPUs $client_cpus"
ip netns exec "$our" taskset -c "$client_cpus" "$tun_bin" "${p}o" $our_net.3/24 $mtu 192.168.89.2 $our_port \
  "$relay_pub" "$work/our.key" >"$work/ours.log" 2>&1 &
pids+=($!)
our_pid=${pids[-1]}
for _ in $(seq 100); do grep -q connected "$work/ours.log" && break; sleep 0.05; done
grep -q connected "$work/ours.log" || { cat "$work/ours.log" >&2; exit 1; }
ip netns exec "$our" ping -c 1 -W 5 $our_net.1 >/dev/null

# run CLIENT DIRECTION: one iperf3 run; appends "client direction bytes client_ticks relay_ticks seconds".
run() {
  local ns pid relay_pid server flag=""
  if [[ $1 == ref ]]; then
    ns=$ref pid=$ref_pid relay_pid=$relay_ref_pid server=$ref_net.1
  else
    ns=$our pid=$our_pid relay_pid=$relay_our_pid server=$our_net.1
  fi
  [[ $2 == down ]] && flag=-R
  kill -0 "$pid" 2>/dev/null || { echo "wg_e2e: the $1 client has died" >&2; cat "$work/ours.log" >&2; exit 1; }
  local c0 r0 c1 r1 out
  c0=$(cpu_ticks "$pid")
  r0=$(cpu_ticks "$relay_pid")
  out=$(ip netns exec "$ns" taskset -c "$load_cpu" iperf3 -c $server -t "$secs" -J $flag 2>&1) || {
    echo "wg_e2e: iperf3 through the $1 client failed" >&2
    echo "$out" >&2
    cat "$work/ours.log" >&2
    exit 1
  }
  c1=$(cpu_ticks "$pid")
  r1=$(cpu_ticks "$relay_pid")
  local got
  got=$(python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(e["bytes"], e["seconds"])' <<<"$out")
  echo "$1 $2 ${got% *} $((c1 - c0)) $((r1 - r0)) ${got#* }" >>"$work/runs.txt"
  printf '  %-4s %-4s %6.0f Mbit/s, client CPU %.2f s\n' "$1" "$2" \
    "$(python3 -c "print(${got% *} * 8 / ${got#* } / 1e6)")" "$(python3 -c "print(($c1 - $c0) / $(getconf CLK_TCK))")"
}

echo "== relay: $relay_kind on CPUs $relay_cpus"
echo "== $rounds rounds of $secs s per client and direction (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for r in $(seq "$rounds"); do
  for dir in ${DIRECTIONS:-up down}; do
    if ((r % 2)); then run ref "$dir"; run ours "$dir"; else run ours "$dir"; run ref "$dir"; fi
  done
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# Datagrams a client's socket had no room for (each a lost packet TCP had to send again).
for who in ref our; do
  ns=${!who}
  echo "  $who client: $(ip netns exec "$ns" nstat -asz UdpRcvbufErrors | awk '/UdpRcvbufErrors/ {print $2}') UDP receive-buffer drops"
done

python3 - "$work/runs.txt" "$(getconf CLK_TCK)" "$relay_cpus" <<'EOF'
import statistics, sys
runs = [l.split() for l in open(sys.argv[1])]
tck = float(sys.argv[2])
def cpus(spec):
    n = 0
    for part in spec.split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n
relay_cpus = cpus(sys.argv[3])
for direction, label in (("up", "client to relay"), ("down", "relay to client")):
    if not any(r[1] == direction for r in runs):
        continue
    per = {}
    for who in ("ref", "ours"):
        rows = [r for r in runs if r[0] == who and r[1] == direction]
        per[who] = {
            "rate": [int(r[2]) * 8 / float(r[5]) / 1e6 for r in rows],                      # Mbit/s
            "per_core": [int(r[2]) * 8 / (int(r[3]) / tck) / 1e6 for r in rows],            # Mbit per CPU s
            "cpu_per_gb": [(int(r[3]) / tck) / (int(r[2]) / 1e9) for r in rows],            # CPU s per GB
            "relay": [(int(r[4]) / tck) / float(r[5]) for r in rows],                        # relay cores busy
        }
    m = {w: {k: statistics.median(v) for k, v in d.items()} for w, d in per.items()}
    pairs = sorted(o / f for o, f in zip(per["ours"]["per_core"], per["ref"]["per_core"]))
    q = (len(pairs) - 1) // 4
    print(f"{label}: wireguard-go {m['ref']['rate']:.0f} Mbit/s, {m['ref']['per_core']:.0f} Mbit/s per client core, "
          f"{m['ref']['cpu_per_gb']:.2f} client CPU s/GB; "
          f"ours {m['ours']['rate']:.0f} Mbit/s, {m['ours']['per_core']:.0f} Mbit/s per client core, "
          f"{m['ours']['cpu_per_gb']:.2f} client CPU s/GB; "
          f"relay busy at most {max(per['ref']['relay'] + per['ours']['relay']):.2f} of its {relay_cpus} CPUs")
    ratio, target = m['ours']['per_core'] / m['ref']['per_core'], 1.50
    # A ratio outside its own quartiles proves as little as a straddling spread.
    straddles = min(pairs[q], ratio) < target <= max(pairs[-1 - q], ratio)
    print(f"ratio wg_e2e_{direction}_per_core_vs_wireguard_go = {ratio:.2f} "
          f"(target >= {target:.2f}) throughput per client CPU second, median of {len(pairs)} interleaved runs, "
          f"per-round ratios: quartiles {pairs[q]:.2f}-{pairs[-1 - q]:.2f}, all {pairs[0]:.2f}-{pairs[-1]:.2f}"
          f"{', QUARTILES STRADDLE THE TARGET' if straddles else ''}")
EOF
