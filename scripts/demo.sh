#!/usr/bin/env bash
# The whole system on one machine, driven from the window as a user drives it: a client host and a relay
# host in private network namespaces, a relay for each transport (wireguard-go, the HTTP/3 and HTTP/2 test
# relays), a directory signed for them, the local account service, the service under the service-manager
# stand-in, and the desktop program's real window on a virtual display (Xvfb), driven through
# WebKitWebDriver: create an account, see its number, sync, pick a location, then for each transport
# connect, ping through the tunnel and disconnect; then quit. It prints one line per step and saves a
# screenshot of each under build/demo/steps/.
#
# The window is the desktop program's test build (teskal_ui_test): only that build lets WebKitWebDriver
# drive it and trusts the local account service's test authority; the shipped program does neither.
# It runs the release build (a sanitized debug build makes every connect look several times slower than it
# is). Every name it creates carries a suffix of its own run, so two demos (or a demo and the test suite)
# never tear each other down, and on its way out it stops only the processes it started, by their ids.
set -u
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh demo teskal_service_e2e teskal_pipe_client teskal-test-relay teskal-dirsign teskal_codesign \
  teskal_wintun teskal_ipconfig teskal_netsh teskal-scm teskal_ui_test >/dev/null || {
  echo "demo: the release build failed" >&2
  exit 1
}
B=$PWD/build/demo
STEPS=$B/steps
# Interface names are at most 15 characters, so the prefix and its per-run suffix stay at 6.
E2E=${DEMO_PREFIX:-tkd}$(printf '%03x' $((RANDOM % 4096)))
source tools/e2e/lib.sh

if [[ $(id -u) -ne 0 ]]; then
  echo "demo: needs root (network namespaces)" >&2
  exit 1
fi
die() {
  echo "demo: $*" >&2
  [[ -n ${W:-} ]] && tail -n 20 "$W/service.log" >&2
  exit 1
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

# Each step of the window: one line, and its screenshot.
n=0
shown() {  # shown TEXT: prints the step's line and saves the window as it is now
  n=$((n + 1))
  local name shot
  name=$(printf '%02d' "$n")
  shot=$(win screenshot "$name" | jget ok) && cp "$shot" "$STEPS/$name.png" || die "no screenshot"
  printf 'step %2d  %-78s %s\n' "$n" "$1" "build/demo/steps/$name.png"
}
value() {  # value STEP [ARGS...]: what the window step answers, or the end of the demo
  local answer
  answer=$(win "$@") || die "$1: $answer"
  jget ok <<<"$answer"
}
grouped() { sed -E 's/(....)(....)(....)(....)/\1 \2 \3 \4/' <<<"$1"; }

session() {  # session TRANSPORT PING_TARGET
  local r
  r=$(value connect 30)
  shown "connect: connected over $(jget transport <<<"$r") in $(printf '%.0f' "$(jget ms <<<"$r")") ms (click to \"connected\" on the page)"
  [[ $(jget transport <<<"$r") == "$1" ]] || die "expected $1"
  shown "ping $2 through the tunnel: $(inc ping -c 3 -W 3 "$2" | grep -o '[0-9]* received, [0-9.]*% packet loss')"
  shown "disconnect: \"$(value disconnect)\""
}

mkdir -p "$STEPS" && rm -f "$STEPS"/*.png
e2e_workdir
echo "demo: client host $C and relay host $R ($RELAY_IP) in network namespaces; release build in build/demo"
e2e_window_world || die "the world did not come up"
echo "demo: relays: wireguard-go on :51820, HTTP/3 on :443, HTTP/2 on :8443; directory serial 1 signed"
echo "demo: the service, installed and started by the service manager (log: $W/service.log)"
echo "demo: the local account service on https://127.0.0.1:$ACCOUNT_PORT (its own test authority)"
value start >/dev/null
echo "demo: the desktop program's window on the virtual display $WINDOW_DISPLAY, driven through WebKitWebDriver"

shown "the window opens: a new user is welcomed: \"$(value welcome)\""
number=$(value create_account)
shown "create an account: the window shows its number $(grouped "$number")"
value confirm_saved >/dev/null
shown "confirm it is saved: logged in; the device is registered with the service's WireGuard key"
location=$(value location)
for _ in $(seq 150); do [[ $(rpc status | jget result tokens_available) == 32 ]] && break; sleep 0.2; done
shown "sync: the signed directory lists \"$location\"; the service holds 32 tokens"
shown "pick a location: \"$(value pick basel)\""

session WireGuard 10.64.0.1
e2e_stop_wireguard
echo "demo: wireguard-go stopped: the race goes on to HTTP/3"
session QUIC 10.65.0.1
e2e_stop_relay
e2e_start_relay h2-only || die "relay"
echo "demo: the HTTP/3 relay stopped: HTTP/2 wins"
session HTTP/2 10.65.0.1

value quit >/dev/null
n=$((n + 1))
printf 'step %2d  %s\n' "$n" "quit: the window is gone; the service still runs ($(rpc status | jget result state))"
e2e_cleanup
echo "demo: stopped everything it started; namespaces, keyring and work folder removed"
