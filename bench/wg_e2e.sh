#!/usr/bin/env bash
# End-to-end WireGuard throughput of the client, per client core, run on demand (root; not part of ./test).
#
# Three clients, each in a network namespace of its own with a veth link to one relay namespace:
#   ours    teskal_wg_tun, our engine on a TUN device without offloads (as the product's Wintun adapter)
#   ref     the current wireguard-go of Debian 12 (0.0.20231211, from its backports: bench/wireguard_go_current.sh)
#           on a TUN device made without IFF_VNET_HDR and handed over with WG_TUN_FD, so that it too moves one
#           packet per device read or write: the like-for-like reference, which the ratios are taken against
#   offload the same wireguard-go as it runs on Linux, on a TUN device of its own with the device's offloads
#           (64 KB TCP superpackets through IFF_VNET_HDR), which Wintun does not have: shown beside the ratios,
#           as what a Linux-only adapter feature buys
# All use the same keys' kind, addresses, MTU and path, and are pinned to the same CPUs (CLIENT_CPUS); the
# relay has more CPUs than a client (RELAY_CPUS), so the relay is not what limits; iperf3's two ends run on
# CPUs of their own.
# The relay (RELAY) is by default our engine (teskal_wg_relay, one per client, three threads each), which
# sends as a server's stack does: runs of datagrams in segmented sends, so a burst reaches the client's side
# as one burst, as through a NIC with segmentation offload, receive coalescing and interrupt moderation.
# RELAY=wireguard-go serves all clients from that same current wireguard-go, as it runs on Linux.
# As on two machines, the kernel's receive work of each end of a link runs on the CPUs of its own side
# (receive packet steering): the relay's end on the relay's CPUs, the client's end on the client's. (Left to
# itself the kernel would do the relay's receive work on the client's CPU, in the sender's context, and the
# other way round.) The tunnel devices are left as the kernel runs them: what is written to one is handled
# in the writer's context, as on any machine.
# Runs interleave the clients, each round in another order, in each direction. Each run records the bytes
# iperf3 moved and the client process's CPU time (user + system from /proc, which includes the kernel work
# done on its behalf), so the figures are throughput per client CPU second, the median of the rounds; each
# ratio is the median of the per-round ratios (each round's ours / reference), with their spread.
# Ends with two lines per direction:
#   ratio wg_e2e_up_per_core_vs_wireguard_go = <ours / ref> (target >= 1.50) ...
#   beside wireguard-go 0.0.20231211 with TUN offloads (as it runs on Linux), up: ours / it = ... (not a target)
#
#   bench/wg_e2e.sh [seconds per run, default 10] [rounds, default 11]
# (Shorter or fewer runs let one slow round move the quartiles across the target.)
#   CLIENT_CPUS=1 LOAD_CPU=2 RELAY_CPUS=3-6 SERVER_CPU=7 WG_E2E_PREFIX=tkwe DIRECTIONS="up down" \
#     CLIENTS="ref ours offload" RELAY=engine|wireguard-go PROFILE=up|down bench/wg_e2e.sh
# PROFILE adds two runs per client in that direction after the measured rounds, one sampled by perf and one
# counting its system calls, and prints where each client spends its CPU per MB carried
# (bench/wg_profile_report.py); PROFILE_OUT=<folder> keeps the perf data there.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
rounds=${2:-11}
mtu=1280  # what the service gives the tunnel interface
client_cpus=${CLIENT_CPUS:-1}
load_cpu=${LOAD_CPU:-2}
relay_cpus=${RELAY_CPUS:-3-6}
server_cpu=${SERVER_CPU:-7}
relay_kind=${RELAY:-engine}
read -r -a clients <<<"${CLIENTS:-ref ours offload}"
case $relay_kind in engine | wireguard-go) ;; *) echo "wg_e2e: RELAY is engine or wireguard-go" >&2; exit 2 ;; esac
for who in "${clients[@]}"; do
  case $who in ref | ours | offload) ;; *) echo "wg_e2e: CLIENTS are ref, ours and offload" >&2; exit 2 ;; esac
done

if [[ $(id -u) -ne 0 ]]; then
  echo "wg_e2e: needs root (network namespaces)" >&2
  exit 1
fi
scripts/deps.sh
scripts/build.sh release teskal_wg_tun teskal_wg_relay >/dev/null
tun_bin=$(pwd)/build/release/tools/wg/teskal_wg_tun
relay_bin=$(pwd)/build/release/tools/wg/teskal_wg_relay
wg_go=$(bench/wireguard_go_current.sh)

# Every name carries a per-run suffix, so two runs (or another suite) never tear each other down.
p=${WG_E2E_PREFIX:-tkwe}$(printf '%04x' $(($$ % 65536)))
rel=$p-b # the relay
declare -A ns=([ref]=$p-r [ours]=$p-o [offload]=$p-s) # each client's namespace
declare -A link_net=([ref]=192.168.88 [ours]=192.168.89 [offload]=192.168.90)
declare -A port=([ref]=51820 [ours]=51821 [offload]=51822) # its relay's port
declare -A tun_net=([ref]=10.77.1 [ours]=10.77.2 [offload]=10.77.3)
declare -A host=([ref]=2 [ours]=2 [offload]=2) # its address in tun_net
declare -A letter=([ref]=r [ours]=o [offload]=s) # in its device names
declare -A pid relay_pid
work=$(mktemp -d "/tmp/$p.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for n in "${ns[@]}" "$rel"; do ip netns delete "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$rel"
ip -n "$rel" link set lo up
for who in "${clients[@]}"; do
  ip netns add "${ns[$who]}"
  ip -n "${ns[$who]}" link set lo up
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
for who in "${clients[@]}"; do link "${ns[$who]}" "${link_net[$who]}"; done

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
for who in "${clients[@]}"; do
  steer "${ns[$who]}" "${ns[$who]}v" "$client_cpus"
  steer "$rel" "${ns[$who]}w" "$relay_cpus"
done

umask 077
wg genkey >"$work/relay.key"
for who in "${clients[@]}"; do wg genkey >"$work/$who.key"; done
relay_pub=$(wg pubkey <"$work/relay.key")

# wait_wg_go NAME: waits for the control socket of wireguard-go NAME.
wait_wg_go() {
  for _ in $(seq 100); do [[ -S /var/run/wireguard/$1.sock ]] && return 0; sleep 0.05; done
  echo "wireguard-go $1 did not start" >&2
  cat "$work/$1.log" >&2
  exit 1
}
# wireguard-go named $2 in namespace $1 on CPUs $3, as it runs on Linux (its own TUN device, with offloads).
start_wg_go() {
  ip netns exec "$1" taskset -c "$3" "$wg_go" -f "$2" >"$work/$2.log" 2>&1 &
  pids+=($!)
  wait_wg_go "$2"
}
# The same on a TUN device made here without IFF_VNET_HDR, handed over as WG_TUN_FD: wireguard-go then reads
# and writes one packet per call, as on an adapter without offloads. (Python opens the device and becomes
# wireguard-go, so the job's id is wireguard-go's.)
start_wg_go_plain_tun() {
  ip netns exec "$1" taskset -c "$3" python3 -c '
import fcntl, os, struct, sys
IFF_TUN, IFF_NO_PI, TUNSETIFF = 0x0001, 0x1000, 0x400454CA
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", sys.argv[1].encode(), IFF_TUN | IFF_NO_PI))
os.set_inheritable(fd, True)
os.environ["WG_TUN_FD"] = str(fd)
os.execv(sys.argv[2], [sys.argv[2], "-f", sys.argv[1]])' "$2" "$wg_go" >"$work/$2.log" 2>&1 &
  pids+=($!)
  wait_wg_go "$2"
}
# CPU time (user + system, in clock ticks) of process $1. `ip netns exec` and taskset exec, so a job started
# through them has the id of the program itself.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

if [[ $relay_kind == engine ]]; then
  # One relay per client, each with a device, an address and a port of its own.
  for who in "${clients[@]}"; do
    ip netns exec "$rel" taskset -c "$relay_cpus" "$relay_bin" "${p}b${letter[$who]}" "${tun_net[$who]}.1/24" $mtu \
      "${port[$who]}" "$(wg pubkey <"$work/$who.key")" "$work/relay.key" >"$work/relay-$who.log" 2>&1 &
    pids+=($!)
    relay_pid[$who]=$!
    for _ in $(seq 100); do grep -qs listening "$work/relay-$who.log" && break; sleep 0.05; done
    grep -q listening "$work/relay-$who.log" || { cat "$work/relay-$who.log" >&2; exit 1; }
  done
else
  start_wg_go "$rel" "${p}b" "$relay_cpus"
  peers=()
  i=2
  for who in "${clients[@]}"; do
    port[$who]=51820 tun_net[$who]=10.77.0 host[$who]=$i relay_pid[$who]=${pids[-1]}
    peers+=(peer "$(wg pubkey <"$work/$who.key")" allowed-ips "10.77.0.$i/32")
    i=$((i + 1))
  done
  ip netns exec "$rel" wg set "${p}b" private-key "$work/relay.key" listen-port 51820 "${peers[@]}"
  ip netns exec "$rel" sysctl -qw "net.ipv6.conf.${p}b.disable_ipv6=1" 2>/dev/null || true
  ip -n "$rel" addr add 10.77.0.1/24 dev "${p}b"
  ip -n "$rel" link set "${p}b" mtu $mtu up
fi
ip netns exec "$rel" taskset -c "$server_cpu" iperf3 -s >/dev/null 2>&1 &
pids+=($!)

for who in "${clients[@]}"; do
  n=${ns[$who]} dev=${p}${letter[$who]} addr=${tun_net[$who]}.${host[$who]}/24
  case $who in
    ours)
      echo "== ours: teskal_wg_tun on CPUs $client_cpus"
      ip netns exec "$n" taskset -c "$client_cpus" "$tun_bin" "$dev" "$addr" $mtu "${link_net[$who]}.2" \
        "${port[$who]}" "$relay_pub" "$work/ours.key" >"$work/ours.log" 2>&1 &
      pids+=($!)
      pid[$who]=$!
      for _ in $(seq 100); do grep -q connected "$work/ours.log" && break; sleep 0.05; done
      grep -q connected "$work/ours.log" || { cat "$work/ours.log" >&2; exit 1; }
      ;;
    ref | offload)
      if [[ $who == ref ]]; then
        echo "== ref: wireguard-go 0.0.20231211 on a TUN device without offloads, on CPUs $client_cpus"
        start_wg_go_plain_tun "$n" "$dev" "$client_cpus"
      else
        echo "== offload: wireguard-go 0.0.20231211 with TUN offloads (as on Linux), on CPUs $client_cpus"
        start_wg_go "$n" "$dev" "$client_cpus"
      fi
      pid[$who]=${pids[-1]}
      ip netns exec "$n" wg set "$dev" private-key "$work/$who.key" \
        peer "$relay_pub" allowed-ips "${tun_net[$who]}.0/24" endpoint "${link_net[$who]}.2:${port[$who]}"
      ip netns exec "$n" sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1" 2>/dev/null || true
      ip -n "$n" addr add "$addr" dev "$dev"
      ip -n "$n" link set "$dev" mtu $mtu up
      ;;
  esac
  ip netns exec "$n" ping -c 1 -W 5 "${tun_net[$who]}.1" >/dev/null
done

# run CLIENT DIRECTION [profile|syscalls]: one iperf3 run; appends "client direction bytes client_ticks
# relay_ticks seconds". A profiled run samples the client with perf instead, or counts its system calls (in a
# run of its own: counting slows every call), and counts in no figure.
run() {
  local who=$1 flag="" perf_pid=""
  [[ $2 == down ]] && flag=-R
  kill -0 "${pid[$who]}" 2>/dev/null || { echo "wg_e2e: the $who client has died" >&2; cat "$work/ours.log" >&2; exit 1; }
  case ${3:-} in
    profile)
      perf record -q -e cpu-clock -F 2999 -g -p "${pid[$who]}" -o "$work/perf-$who.data" >/dev/null 2>&1 &
      perf_pid=$!
      ;;
    syscalls)
      perf stat -x, -e 'syscalls:sys_enter_*' -p "${pid[$who]}" -o "$work/perf-$who.syscalls" >/dev/null 2>&1 &
      perf_pid=$!
      ;;
  esac
  [[ -n $perf_pid ]] && sleep 0.5
  local c0 r0 c1 r1 out
  c0=$(cpu_ticks "${pid[$who]}")
  r0=$(cpu_ticks "${relay_pid[$who]}")
  out=$(ip netns exec "${ns[$who]}" taskset -c "$load_cpu" iperf3 -c "${tun_net[$who]}.1" -t "$secs" -J $flag 2>&1) || {
    echo "wg_e2e: iperf3 through the $who client failed" >&2
    echo "$out" >&2
    cat "$work/ours.log" >&2
    exit 1
  }
  c1=$(cpu_ticks "${pid[$who]}")
  r1=$(cpu_ticks "${relay_pid[$who]}")
  local got
  got=$(python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(e["bytes"], e["seconds"])' <<<"$out")
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    echo "${got% *}" >"$work/perf-$who.$3-bytes"
    return 0
  fi
  echo "$who $2 ${got% *} $((c1 - c0)) $((r1 - r0)) ${got#* }" >>"$work/runs.txt"
  printf '  %-7s %-4s %6.0f Mbit/s, client CPU %.2f s\n' "$who" "$2" \
    "$(python3 -c "print(${got% *} * 8 / ${got#* } / 1e6)")" "$(python3 -c "print(($c1 - $c0) / $(getconf CLK_TCK))")"
}

echo "== relay: $relay_kind on CPUs $relay_cpus"
echo "== $rounds rounds of $secs s per client and direction (load: $(cut -d' ' -f1-3 /proc/loadavg))"
n=${#clients[@]}
for r in $(seq 0 $((rounds - 1))); do
  for dir in ${DIRECTIONS:-up down}; do
    # Each round starts with another client, and every other lap of them goes the other way round.
    order=()
    for ((i = 0; i < n; i++)); do order+=("${clients[$(((r + i) % n))]}"); done
    if ((r / n % 2)); then
      for ((i = n - 1; i >= 0; i--)); do run "${order[$i]}" "$dir"; done
    else
      for who in "${order[@]}"; do run "$who" "$dir"; done
    fi
  done
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n ${PROFILE:-} ]]; then
  # One more run per client in that direction, with perf sampling the client on the CPU clock (this machine
  # may have no hardware counters).
  echo "== profile: two more runs of $secs s per client, $PROFILE: one sampled, one counting system calls"
  profiles=()
  for who in "${clients[@]}"; do
    run "$who" "$PROFILE" profile
    run "$who" "$PROFILE" syscalls
    profiles+=("$who=$work/perf-$who.data:$(cat "$work/perf-$who.profile-bytes"):$(cat "$work/perf-$who.syscalls-bytes")")
  done
  python3 bench/wg_profile_report.py "${profiles[@]}"
  if [[ -n ${PROFILE_OUT:-} ]]; then
    mkdir -p "$PROFILE_OUT" && cp "$work"/perf-* "$PROFILE_OUT/" && echo "== perf data kept in $PROFILE_OUT"
  fi
fi
# Datagrams a client's socket had no room for (each a lost packet TCP had to send again).
for who in "${clients[@]}"; do
  echo "  $who client: $(ip netns exec "${ns[$who]}" nstat -asz UdpRcvbufErrors | awk '/UdpRcvbufErrors/ {print $2}') UDP receive-buffer drops"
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
names = {"ref": "wireguard-go without TUN offloads", "ours": "ours", "offload": "wireguard-go with TUN offloads"}
def quartiles(pairs):
    q = (len(pairs) - 1) // 4
    return pairs[q], pairs[-1 - q]
for direction, label in (("up", "client to relay"), ("down", "relay to client")):
    per = {}
    for who in names:
        rows = [r for r in runs if r[0] == who and r[1] == direction]
        if rows:
            per[who] = {
                "rate": [int(r[2]) * 8 / float(r[5]) / 1e6 for r in rows],                  # Mbit/s
                "per_core": [int(r[2]) * 8 / (int(r[3]) / tck) / 1e6 for r in rows],        # Mbit per CPU s
                "cpu_per_gb": [(int(r[3]) / tck) / (int(r[2]) / 1e9) for r in rows],        # CPU s per GB
                "relay": [(int(r[4]) / tck) / float(r[5]) for r in rows],                    # relay cores busy
            }
    if not per:
        continue
    m = {w: {k: statistics.median(v) for k, v in d.items()} for w, d in per.items()}
    print(f"{label}: " + "; ".join(
        f"{names[w]} {m[w]['rate']:.0f} Mbit/s, {m[w]['per_core']:.0f} Mbit/s per client core, "
        f"{m[w]['cpu_per_gb']:.2f} client CPU s/GB" for w in per) +
        f"; relay busy at most {max(x for d in per.values() for x in d['relay']):.2f} of its {relay_cpus} CPUs")
    if "ours" not in per:
        continue
    if "ref" in per:
        pairs = sorted(o / f for o, f in zip(per["ours"]["per_core"], per["ref"]["per_core"]))
        low, high = quartiles(pairs)
        ratio, target = statistics.median(pairs), 1.50
        straddles = low < target <= high
        print(f"ratio wg_e2e_{direction}_per_core_vs_wireguard_go = {ratio:.2f} "
              f"(target >= {target:.2f}) throughput per client CPU second against wireguard-go 0.0.20231211 on a "
              f"TUN device without offloads, median of {len(pairs)} per-round ratios of interleaved runs: quartiles "
              f"{low:.2f}-{high:.2f}, all {pairs[0]:.2f}-{pairs[-1]:.2f}"
              f"{', QUARTILES STRADDLE THE TARGET' if straddles else ''}")
    if "offload" in per:
        pairs = sorted(o / f for o, f in zip(per["ours"]["per_core"], per["offload"]["per_core"]))
        low, high = quartiles(pairs)
        print(f"beside wireguard-go 0.0.20231211 with TUN offloads (as it runs on Linux), {direction}: ours / it = "
              f"{statistics.median(pairs):.2f} per client CPU second, per-round quartiles "
              f"{low:.2f}-{high:.2f} (not a target: the product's adapter has no offloads)")
EOF
