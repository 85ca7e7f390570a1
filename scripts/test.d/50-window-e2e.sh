#!/usr/bin/env bash
# End to end from the window down: the desktop program's real window (its test build under Xvfb, driven
# through WebKitWebDriver as a user drives it) on a client host with the service under the service-manager
# stand-in and the local account service, the relays on a relay host. Create an account, sync, pick a
# location, connect over each transport and ping through the tunnel; then what a user meets when things go
# wrong: the relay lost while connected, the service stopped while the window is open, the account service
# unreachable during a sync. Prints "suite window-e2e: N passed, N failed"; a failed step of the window
# leaves a screenshot in build/debug/test-output/window-e2e.
set -u
cd "$(dirname "$0")/../.."
source tools/e2e/lib.sh
CHECK_LABEL=window-e2e
OUT=$B/test-output/window-e2e

finish() {
  if ((failed)) && [[ -n ${W:-} ]]; then
    echo "--- service log (tail)"; tail -n 30 "$W/service.log" 2>/dev/null
    echo "--- account service log (tail)"; tail -n 10 "$W/account.log" 2>/dev/null
    echo "--- window road errors (tail)"; grep -v -e '^dbus-daemon\[' -e 'SpiRegistry daemon' "$W/window.err" 2>/dev/null | tail -n 20
  fi
  e2e_cleanup
  echo "suite window-e2e: $passed passed, $failed failed"
  exit 0
}
trap finish EXIT

if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "window-e2e: needs root and network namespaces"
  failed=1
  exit 0
fi
if [[ ! -x $B/apps/windows/teskal_ui_test ]]; then
  echo "window-e2e: the desktop program's test build is missing"
  failed=1
  exit 0
fi

# step NAME STEP [ARGS...]: a check made of one step of the window road; a failure shows the answer and
# leaves a screenshot of the window.
shots=0
step() {
  local name=$1 answer
  shift
  answer=$(win "$@")
  check "$name" ok_answer "$answer" && return 0
  shots=$((shots + 1))
  local shot
  shot=$(win screenshot "failed-$shots" | jget ok) && mkdir -p "$OUT" && cp "$shot" "$OUT/" &&
    echo "  screenshot: $OUT/failed-$shots.png"
  return 1
}
# value STEP [ARGS...]: the value a step answers; a failed step's answer is shown.
value() {
  local answer
  answer=$(win "$@")
  if [[ $answer == '{"ok":'* ]]; then jget ok <<<"$answer"; else echo "  $answer" >&2; fi
}
ok_answer() {
  [[ $1 == '{"ok":'* ]] && return 0
  echo "  $1"
  return 1
}
# Waits until the service holds N tokens (at most 30 s).
tokens() {
  for _ in $(seq 150); do [[ $(rpc status | jget result tokens_available) == "$1" ]] && return 0; sleep 0.2; done
  echo "  tokens: $(rpc status | jget result tokens_available), want $1"
  return 1
}
has() { rpc status | grep -qF "$1"; }

# connected TRANSPORT_SHOWN TRANSPORT PING_TARGET: the window connects; the service agrees; a ping goes through.
connected() {
  check "connect: the window shows connected over $1" same "$(value connect | jget transport)" "$1" || return 1
  check "the service is connected over $2" same "$(rpc status | jget result transport)" "$2"
  check "ping through the $2 tunnel" inc ping -c 2 -W 3 "$3" >/dev/null
}

e2e_workdir
check "the world: hosts, relays, signed directory, service, account service, display" e2e_window_world || exit
step "the window opens" start || exit
step "a new user is welcomed" welcome || exit

# The main road: a new account, this device logged in, the directory and tokens synced, a location picked.
number=$(value create_account)
check "create an account: the window shows its number" test "${#number}" -eq 16 || exit
step "confirm it is saved: logged in" confirm_saved || exit
check "the device is registered under the service's key" \
  same "$(control GET /state | jget accounts 0 devices 0 wg_public_key)" "$WG_PUB"
check "sync: the window knows the location" same "$(value location)" "Switzerland · BASEL"
check "sync: the service holds the tokens" tokens 32
check "pick the location" same "$(value pick basel)" "Switzerland · BASEL"

connected WireGuard wg 10.64.0.1
step "a desktop notification says connected" notified notify.connected.title
step "disconnect" disconnect
# Each relay taken away forces the next transport.
e2e_stop_wireguard
connected QUIC masque_h3 10.65.0.1
step "disconnect" disconnect
e2e_stop_relay
check "masque relay (HTTP/2 only)" e2e_start_relay h2-only
connected HTTP/2 masque_h2 10.65.0.1

# The relay goes away while connected: the window shows reconnecting, then the kill switch's block.
win mark >/dev/null
e2e_stop_relay
step "relay lost: the window shows reconnecting, then the block" wait_kinds connecting,blocking 60
check "the service blocks with its firewall" has '"state":"blocking","relay_id":"e2e-1","kill_switch":"while_connecting","firewall_active":true'
step "stop and disconnect" stop

# The service stops while the window is open; when it is back, the sync meets an unreachable account service.
check "service stopped" e2e_managed stop
step "the window shows the service unavailable" wait_kind down 30
control POST /faults '{"path":"/v1/directory","close":true,"times":5}' >/dev/null
check "service started again" e2e_managed start
step "the window recovers" wait_kind unprotected 30
step "the sync cannot reach the account service: the window says so" wait_error code.network_error 30
control DELETE /faults >/dev/null
check "nothing lost in the keyring: the account number" same "$(value account_number)" "$number"

# Quitting the window leaves the service running; the next start finds the account and syncs again.
step "quit the window" quit
check "the service keeps running" has '"state":"idle"'
step "the window opens again" start
check "still logged in: the account number" same "$(value account_number)" "$number"
check "its sync refills the tokens" tokens 32
check "masque relay back" e2e_start_relay h2-only
connected HTTP/2 masque_h2 10.65.0.1
step "disconnect" disconnect
