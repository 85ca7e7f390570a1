#!/usr/bin/env bash
# The whole system on one machine: a client host and a relay host in private network namespaces, a relay for
# each transport (wireguard-go, the HTTP/3 and HTTP/2 test relays), a directory signed for them, the service
# in console mode, and a scripted desktop client over the pipe that connects, pings through the tunnel and
# disconnects, once per transport, printing how long each connect took.
#
# It runs the release build (a sanitized debug build makes every connect look several times slower than it
# is). Every name it creates carries a suffix of its own run, so two demos (or a demo and the test suite)
# never tear each other down, and on its way out it stops only the processes it started, by their ids.
set -u
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh demo teskal_service_e2e teskal_pipe_client teskal-test-relay teskal-dirsign teskal_codesign \
  teskal_wintun teskal_ipconfig teskal_netsh >/dev/null || {
  echo "demo: the release build failed" >&2
  exit 1
}
B=$PWD/build/demo
# Interface names are at most 15 characters, so the prefix and its per-run suffix stay at 6.
E2E=${DEMO_PREFIX:-tkd}$(printf '%03x' $((RANDOM % 4096)))
source tools/e2e/lib.sh

if [[ $(id -u) -ne 0 ]]; then
  echo "demo: needs root (network namespaces)" >&2
  exit 1
fi
step() { printf '\n== %s\n' "$*"; }
die() {
  echo "demo: $*" >&2
  tail -n 20 "$W/service.log" >&2
  exit 1
}
trap e2e_cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The desktop stand-in's subscription; each status notification is written with the time it arrived.
watch_status() {
  mkfifo "$W/watch.in"
  ip netns exec "$C" "$W/ui/teskal_pipe_client" --uid "$UI_UID" relay <"$W/watch.in" 2>&1 |
    while IFS= read -r line; do printf '%s %s\n' "$(now_ms)" "$line"; done >"$W/notifications.txt" &
  WATCH_PID=$!
  exec 7>"$W/watch.in"
  printf '{"jsonrpc":"2.0","id":1,"method":"subscribe"}\n' >&7
}

# Milliseconds from $1 (when connect was asked for) to the first "connected" notification after it, waiting
# at most 20 s for it.
connect_time() {
  local since=$1 line t
  for _ in $(seq 200); do
    while read -r t line; do
      if ((t >= since)) && [[ $line == *status_changed* && $line == *'"state":"connected"'* ]]; then
        echo $((t - since))
        return 0
      fi
    done <"$W/notifications.txt"
    sleep 0.1
  done
  return 1
}

e2e_workdir
step "client host $C and relay host $R ($RELAY_IP), a test certificate authority (release build: $B)"
e2e_network || die "network"
e2e_certs || die "certificates"
e2e_directory_key
e2e_install || die "install"
step "service: $W/install/teskal-service console (log: $W/service.log)"
e2e_start_service || die "service did not start"
rpc status
WG_PUB=$(rpc wg_public_key | jget result wg_public_key)
echo "device WireGuard key: $WG_PUB"

step "relays: wireguard-go on :51820, HTTP/3 on :443, HTTP/2 on :8443; directory serial 1 signed"
e2e_start_wireguard "$WG_PUB" || die "wireguard-go"
e2e_directory 1 >/dev/null || die "directory"
e2e_start_relay || die "relay"
e2e_provision || die "provisioning"
echo "directory loaded, 32 tokens stored"
rpc set_wg_interface '{"addresses":["10.64.1.2/32"],"dns":["10.64.0.1"]}'
watch_status

session() {  # session TRANSPORT PING_TARGET
  step "connect (expecting $1)"
  local since ms
  since=$(now_ms)
  rpc connect '{"relay_id":"e2e-1"}'
  ms=$(connect_time "$since") || die "not connected"
  rpc status
  echo "connected over $(rpc status | jget result transport) in $ms ms (from the connect request to the \"connected\" notification)"
  echo "ping $2 through the tunnel:"
  inc ping -c 3 -W 3 "$2" | tail -n 2
  rpc disconnect
  wait_state idle 10 || die "not idle"
}

session wg 10.64.0.1
step "WireGuard interface removed: the race starts with HTTP/3"
rpc set_wg_interface '{"addresses":[]}'
session masque_h3 10.65.0.1
step "HTTP/3 relay stopped: HTTP/2 wins"
e2e_stop_relay
e2e_start_relay h2-only || die "relay"
session masque_h2 10.65.0.1
step "stop"
e2e_stop_service && echo "service stopped"
