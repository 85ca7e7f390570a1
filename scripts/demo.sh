#!/usr/bin/env bash
# The whole system on one machine: a client host and a relay host in private network namespaces, a relay for
# each transport (wireguard-go, the HTTP/3 and HTTP/2 test relays), a directory signed for them, the service
# in console mode, and a scripted desktop client over the pipe that connects, pings through the tunnel and
# disconnects, once per transport.
set -u
cd "$(dirname "$0")/.."
E2E=tkdemo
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

e2e_workdir
step "client host $C and relay host $R ($RELAY_IP), a test certificate authority"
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

session() {  # session TRANSPORT PING_TARGET
  step "connect (expecting $1)"
  rpc connect '{"relay_id":"e2e-1"}'
  wait_state connected 20 || die "not connected"
  rpc status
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
