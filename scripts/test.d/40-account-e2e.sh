#!/usr/bin/env bash
# End to end, the account road: the service under the service-manager stand-in on a client host, the relays
# on a relay host, the local account service beside the client, and the desktop program's account flows
# (tools/account/account_driver.cpp) run by the console user with a private Secret Service. Create an
# account, log in, sync, connect over WireGuard with what the flows put into the service, recover the account
# through its e-mail, buy and manage a subscription, log out. Prints "suite account-e2e: N passed, N failed".
set -u
cd "$(dirname "$0")/../.."
source tools/e2e/lib.sh
CHECK_LABEL=account-e2e

finish() {
  if ((failed)) && [[ -n ${W:-} ]]; then
    echo "--- service log (tail)"; tail -n 30 "$W/service.log" 2>/dev/null
    echo "--- account service log (tail)"; tail -n 20 "$W/account.log" 2>/dev/null
    echo "--- driver errors (tail)"; tail -n 20 "$W/driver.err" 2>/dev/null
  fi
  [[ -n ${DRIVER_PID:-} ]] && { exec 8>&- 9<&-; kill "$DRIVER_PID" 2>/dev/null; wait "$DRIVER_PID" 2>/dev/null; }
  e2e_cleanup
  echo "suite account-e2e: $passed passed, $failed failed"
  exit 0
}
trap finish EXIT

if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "account-e2e: needs root and network namespaces"
  failed=1
  exit 0
fi
if [[ ! -f apps/windows/service_client/CMakeLists.txt ]]; then
  echo "account-e2e: the desktop program's service client is not in this tree yet"
  exit 0
fi
if [[ ! -x $B/tools/account/teskal_account_driver ]]; then
  echo "account-e2e: the account driver was not built"
  failed=1
  exit 0
fi

# The desktop side: the driver, installed and signed beside the pipe client, run by the console user on a
# private session bus with its own keyring, as one long-lived process fed line by line.
e2e_start_driver() {
  cp "$B/tools/account/teskal_account_driver" "$W/ui/" &&
    "$B/tools/codesign/teskal_codesign" sign --key "$W/publisher.key" "$W/ui/teskal_account_driver" >/dev/null || return 1
  mkfifo "$W/driver.in" "$W/driver.out"
  chmod 0666 "$W/driver.in" "$W/driver.out"
  ip netns exec "$C" setpriv --reuid="$UI_UID" --regid="$UI_UID" --clear-groups \
    env TESKAL_E2E_ACCOUNT_URL="https://127.0.0.1:$ACCOUNT_PORT" TESKAL_E2E_EXTRA_CA="$W/acct/ca.crt" \
    TESKAL_PLATFORM_ROOT="$TESKAL_PLATFORM_ROOT" TMPDIR=/tmp \
    "$SRC/tools/keyring/with_private_keyring.sh" "$W/ui/teskal_account_driver" \
    <"$W/driver.in" >"$W/driver.out" 2>"$W/driver.err" &
  DRIVER_PID=$!
  exec 8>"$W/driver.in" 9<"$W/driver.out"
}

# One driver command; prints its answer line (and collects opened addresses in $W/opened.txt).
drive() {
  local line
  printf '%s\n' "$*" >&8
  while IFS= read -r -t 60 line <&9; do
    if [[ $line == '{"opened":'* ]]; then
      jget opened <<<"$line" >>"$W/opened.txt"
      continue
    fi
    printf '%s\n' "$line"
    return 0
  done
  echo '{"error":"driver timed out"}'
  return 1
}

ok_of() { jget ok "$@"; }
# has METHOD TEXT: the service's answer to METHOD carries TEXT.
has() { rpc "$1" | grep -qF "$2"; }
service_tokens() { rpc status | jget result tokens_available; }

e2e_workdir
check "network" e2e_network
check "certificates" e2e_certs
e2e_directory_key
check "install" e2e_install
check "service starts under the service manager" e2e_start_managed_service
WG_PUB=$(rpc wg_public_key | jget result wg_public_key)
check "wireguard relay" e2e_start_wireguard "$WG_PUB"
check "directory signed" e2e_directory 1
check "account service" e2e_start_account_service
check "driver starts" e2e_start_driver

# Main road: a new account, this device logged in, the service supplied.
NUMBER=$(drive create | ok_of)
check "create an account" same "${#NUMBER}" 16
check "still logged out" same "$(drive state)" '{"ok":{"logged_in":false,"account_hint":null}}'
check "log in" same "$(drive login "${NUMBER:0:4} ${NUMBER:4:4} ${NUMBER:8:4} ${NUMBER:12:4}")" \
  "{\"ok\":{\"logged_in\":true,\"account_hint\":\"•••• ${NUMBER:12:4}\"}}"
check "the device is registered under the service's key" \
  same "$(control GET /state | jget accounts 0 devices 0 wg_public_key)" "$WG_PUB"
check "the service holds the assigned interface" has wg_public_key '"interface_set":true'
sync=$(drive sync)
check "sync loads the directory" same "$(jget ok directory relays 0 id <<<"$sync")" e2e-1
check "sync fills the tokens" same "$(jget ok tokens_available <<<"$sync") $(jget ok token_error <<<"$sync")" "32 None"
check "the service counts them" same "$(service_tokens)" 32
check "a full batch is not refilled" same "$(drive sync | jget ok tokens_available)" 32

# What the flows put into the service is enough to connect over WireGuard.
rpc connect '{"relay_id":"e2e-1"}' >/dev/null
connected_over_wg() {
  wait_state connected 20 || return 1
  same "$(rpc status | jget result transport)" wg && inc ping -c 2 -W 3 10.64.0.1 >/dev/null
}
check "connected over wg, ping through" connected_over_wg
rpc disconnect >/dev/null
check "idle after disconnect" wait_state idle 10

# Faults on the way: the account service unreachable, a directory the service refuses, a token answer it
# refuses, two syncs at once.
control POST /faults '{"path":"/v1/directory","close":true}' >/dev/null
check "account service unreachable: network_error" same "$(drive sync)" '{"error":"network_error"}'
control PUT /directory '{"key_id":"0000000000000000","payload":"e30=","signature":"AAAA","domain":"teskal/directory/v1"}' >/dev/null
check "a directory the service refuses" same "$(drive sync)" '{"error":"directory_rejected"}'
control PUT /directory "$(cat "$W/envelope.json")" >/dev/null
rpc forget_tokens >/dev/null
control POST /faults '{"path":"/v1/tokens","status":200,"body":{"blind_signatures":["AAAA"]}}' >/dev/null
check "a token answer the service refuses" same "$(drive sync | jget ok token_error)" bad_issuer_response
drive sync-twice >/dev/null
check "two syncs at once store one batch" same "$(service_tokens)" 32

# Recovery e-mail: bind an address with the code the account service "sent".
check "bind a recovery e-mail" same "$(drive recovery-start owner@example.org en)" '{"ok":null}'
code=$(control GET /sent | jget -1 code)
check "confirm it with the code sent" same "$(drive recovery-confirm "${code:0:3}-${code:3:3}")" '{"ok":null}'
check "the address is bound" same "$(drive recovery-status)" '{"ok":{"available":true,"bound":true}}'
check "a wrong code" same "$(drive recover-finish owner@example.org 000000)" '{"error":"invalid_code"}'

# Subscription, checkout, portal.
view=$(drive subscription)
check "subscription view" same "$(jget ok device_slots <<<"$view") $(jget ok devices_used <<<"$view")" "5 1"
check "checkout opens the provider's page" same "$(drive checkout yearly en)" '{"ok":null}'
session=$(tail -n1 "$W/opened.txt" 2>/dev/null)
check "on the checkout host" same "${session%/cs_test_*}" https://checkout.stripe.com/c/pay
control POST "/checkout/${session##*/}/complete" >/dev/null
check "the subscription shows the purchase" same "$(drive subscription | jget ok provider)" stripe
check "portal opens the billing page" same "$(drive portal en cancel)" '{"ok":null}'
portal=$(tail -n1 "$W/opened.txt" 2>/dev/null)
check "on the billing host" same "${portal%/bps_*}" https://billing.stripe.com/p/session

# Logout clears the device here and there.
check "log out" same "$(drive logout)" '{"ok":{"logged_in":false,"account_hint":null}}'
check "no device left at the account service" same "$(control GET /state | jget accounts 0 devices)" "[]"
check "the service forgot its tokens" same "$(service_tokens)" 0
check "and has a new key without interface" \
  same "$(rpc wg_public_key | jget result interface_set) $([[ $(rpc wg_public_key | jget result wg_public_key) == "$WG_PUB" ]] && echo old || echo new)" \
  "False new"
check "reveal when logged out" same "$(drive reveal)" '{"error":"not_logged_in"}'

# Account recovery on this now empty device logs it in again.
drive recover-start owner@example.org >/dev/null
code=$(control GET /sent | jget -1 code)
recovered=$(drive recover-finish owner@example.org "$code")
check "recover the account" \
  same "$(jget ok account_number <<<"$recovered") $(jget ok account logged_in <<<"$recovered")" "$NUMBER True"
check "the number can be revealed" same "$(drive reveal)" "{\"ok\":\"$NUMBER\"}"

# A login and a logout at the same time end in one consistent state.
both=$(drive login-and-logout "$NUMBER")
consistent() {
  local devices
  devices=$(control GET /state | jget accounts 0 devices)
  if [[ $(jget ok logged_in <<<"$both") == True ]]; then
    [[ $devices == *"$(rpc wg_public_key | jget result wg_public_key)"* ]]
  else
    same "$devices" "[]"
  fi
}
check "login and logout together are consistent" consistent
