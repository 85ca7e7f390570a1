#!/usr/bin/env bash
# End to end: the service (console mode, its own platform root) on a client host, the relays on a relay host,
# both in private network namespaces; a desktop stand-in drives it over the real pipe. Prints
# "suite e2e: N passed, N failed".
set -u
cd "$(dirname "$0")/../.."
source tools/e2e/lib.sh

# has METHOD PARAMS TEXT: the response to METHOD carries TEXT.
has() { rpc "$1" "$2" | grep -qF "$3"; }

finish() {
  if ((failed)); then
    echo "--- service log (tail)"; tail -n 40 "$W/service.log" 2>/dev/null
    echo "--- relay log (tail)"; tail -n 20 "$W/relay.log" 2>/dev/null
    # The whole logs outlive the work folder, for a look at what failed.
    local kept=$B/test-output/e2e-$E2E
    mkdir -p "$kept" && cp "$W"/*.log "$W"/notifications.txt "$kept"/ 2>/dev/null
    echo "--- logs kept in $kept"
  fi
  e2e_cleanup
  echo "suite e2e: $passed passed, $failed failed"
  exit 0
}
trap finish EXIT

if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "e2e: needs root and network namespaces"
  failed=1
  exit 0
fi

e2e_workdir
check "network" e2e_network
check "servers outside (leak test)" e2e_outside
check "certificates" e2e_certs
e2e_directory_key
check "install" e2e_install
check "service starts" e2e_start_service
WG_PUB=$(rpc wg_public_key | jget result wg_public_key)
check "device key" test -n "$WG_PUB"
check "wireguard relay" e2e_start_wireguard "$WG_PUB"
check "directory signed" e2e_directory 1
check "masque relays" e2e_start_relay
check "provisioned (directory, tokens)" e2e_provision
check "wireguard interface" has set_wg_interface '{"addresses":["10.64.1.2/32"],"dns":["10.64.0.1"]}' '"interface_set":true' 

# Notifications, in order, for the whole run.
e2e_watch

# The kill switch on real packets: at each step below, the filters the service has put in force become an
# nftables table in the client host's namespace and probes go out (see e2e_leak_check).
check "leak: idle" e2e_leak_check "idle" false ""

connected_over() {  # connected_over TRANSPORT PING_TARGET
  local s
  wait_state connected 20 || return 1
  s=$(rpc status)
  [[ $(jget result transport <<<"$s") == "$1" ]] || { echo "transport: $s"; return 1; }
  inc ping -c 2 -W 3 "$2" >/dev/null
}

# WireGuard wins the race while the device has its interface.
rpc connect '{"relay_id":"e2e-1"}' > "$W/connect.json"
check "connect answers connecting" grep -q '"state":"connecting"' "$W/connect.json"
check "connected over wg, ping through" connected_over wg 10.64.0.1
check "leak: connected" e2e_leak_check "connected over wg" false 4 10.64.0.1
rpc connect '{"relay_id":"e2e-1","allow_lan":true}' >/dev/null
check "connected again, LAN allowed" connected_over wg 10.64.0.1
check "leak: connected, LAN allowed" e2e_leak_check "connected over wg, LAN allowed" true 4 10.64.0.1
rpc connect '{"relay_id":"e2e-1","kill_switch":"off"}' >/dev/null
check "connected again, kill switch off" connected_over wg 10.64.0.1
check "leak: connected, kill switch off" e2e_leak_check "connected over wg, kill switch off" false 4 10.64.0.1
rpc disconnect >/dev/null
check "idle after disconnect" wait_state idle 10
check "leak: idle, kill switch off" e2e_leak_check "idle, kill switch off" false ""

# hold_relay [PROTOCOL]: the relay host drops what is sent to the relay (only PROTOCOL's packets, if given).
hold_relay() {
  inr nft add table inet e2e_hold && inr nft add chain inet e2e_hold in '{ type filter hook input priority 0; }' &&
    inr nft add rule inet e2e_hold in ip daddr "$RELAY_IP" ${1:+meta l4proto "$1"} drop
}

# Without a WireGuard interface the race starts with HTTP/3. HTTP/2 starts a moment later and can still finish
# first on a busy machine, so the relay takes no TCP until HTTP/3 has won.
rpc set_wg_interface '{"addresses":[]}' >/dev/null
check "relay's TCP held" hold_relay tcp
rpc connect '{"relay_id":"e2e-1"}' >/dev/null
check "connected over masque_h3, ping through" connected_over masque_h3 10.65.0.1
inr nft delete table inet e2e_hold
check "leak: connected over both families" e2e_leak_check "connected over masque_h3" false 46 10.65.0.1
rpc disconnect >/dev/null
wait_state idle 10

# Without the HTTP/3 relay, HTTP/2 wins.
e2e_stop_relay
check "masque relay (HTTP/2 only)" e2e_start_relay h2-only
rpc connect '{"relay_id":"e2e-1"}' >/dev/null
check "connected over masque_h2, ping through" connected_over masque_h2 10.65.0.1

# The relay goes away: the service reasserts, then blocks with the kill switch on.
e2e_stop_relay
check "relay lost: blocking" wait_state blocking 40
check "blocking keeps the firewall active" has status "" '"state":"blocking","relay_id":"e2e-1","kill_switch":"while_connecting","firewall_active":true' 
check "leak: blocking" e2e_leak_check "blocking" false ""
rpc disconnect >/dev/null
check "idle again" wait_state idle 10

# Connecting: the relay host drops what is sent to the relay, so the race waits for its timeouts; then fails.
check "relay held" hold_relay
rpc connect '{"relay_id":"e2e-1"}' >/dev/null
check "leak: connecting" e2e_leak_check "connecting" false ""
inr nft delete table inet e2e_hold
check "no relay reached: failed" wait_state failed 60
check "leak: failed" e2e_leak_check "failed" false ""
rpc disconnect >/dev/null

check "notifications in order" $PY - "$W/notifications.txt" <<'PY'
import json, sys
states = []
for line in open(sys.argv[1]):
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if m.get("method") == "status_changed":
        states.append(m["params"]["state"])
want = ["connecting", "connected", "idle", "connecting", "connected", "idle"]
it = iter(states)
ok = all(any(s == w for s in it) for w in want)
if not ok:
    print("states seen:", states)
sys.exit(0 if ok else 1)
PY

# Persistent filters outlive the service; the next start begins in persistent mode; recover-firewall clears.
rpc set_kill_switch '{"kill_switch":"persistent"}' >/dev/null
check "persistent mode" has status "" '"kill_switch":"persistent","firewall_active":true' 
check "service stops" e2e_stop_service
check "service restarts" e2e_start_service
check "restart begins in persistent mode" has status "" '"kill_switch":"persistent","firewall_active":true' 
check "leak: idle, persistent" e2e_leak_check "idle, persistent" false ""
# Tokens live in memory only, so after the restart WireGuard carries the tunnel.
rpc set_wg_interface '{"addresses":["10.64.1.2/32"]}' >/dev/null
rpc connect '{"relay_id":"e2e-1","kill_switch":"persistent"}' >/dev/null
check "connected in persistent mode" connected_over wg 10.64.0.1
check "leak: connected, persistent" e2e_leak_check "connected over wg, persistent" false 4 10.64.0.1
# Killed: the persistent filters of the connected state stay in force with nobody to run them.
kill -KILL "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null; SERVICE_PID=
check "leak: service killed in persistent mode" e2e_leak_check "service killed" false "" "" connected persistent
check "service restarts after being killed" e2e_start_service
check "leak: restarted after the kill" e2e_leak_check "restarted after the kill" false ""
e2e_stop_service
check "recover-firewall" inc "$W/install/teskal-service" recover-firewall
check "service restarts after recovery" e2e_start_service
check "recovered start is while_connecting" has status "" '"state":"idle","kill_switch":"while_connecting","firewall_active":false' 

# Bad state files: a truncated directory, a garbage device key, a corrupt filter store. The service starts,
# reports what it cannot use and overwrites none of them until told to.
e2e_stop_service
S=$W/install/state/directory.json
HKLM=$TESKAL_PLATFORM_ROOT/registry/hklm.json
WFP=$TESKAL_PLATFORM_ROOT/wfp/state.json
cp "$S" "$W/directory.good"
cp "$HKLM" "$W/hklm.good"
cp "$WFP" "$W/wfp.good"
head -c $(($(stat -c %s "$S") / 2)) "$W/directory.good" > "$S"
cp "$S" "$W/directory.bad"
device_key() {  # device_key [NEW]: prints the stored device key value, or replaces it with NEW
  $PY - "$HKLM" "$@" <<'PY'
import json, sys
h = json.load(open(sys.argv[1]))
v = next(v for k in h["keys"] for v in k["values"] if v["name"] == "WgDeviceKey")
if len(sys.argv) > 2:
    v["data"] = sys.argv[2]
    json.dump(h, open(sys.argv[1], "w"))
else:
    print(v["data"])
PY
}
device_key "$(printf '00%.0s' {1..40})"
printf '{"filters": [' > "$WFP"
check "starts on bad state files" e2e_start_service
check "unreadable filters: persistent, firewall error" has status "" '"state":"idle","reason":"firewall_error","kill_switch":"persistent"'
check "garbage device key: unavailable" has wg_public_key "" '"message":"wg_key_unavailable"'
e2e_stop_service
check "recover-firewall on a corrupt filter store fails clearly" \
  bash -c '! ip netns exec "$1" "$2" recover-firewall 2>"$3" && grep -q "^teskal-service: WFP call" "$3"' _ "$C" "$W/install/teskal-service" "$W/rf.err"
cp "$W/wfp.good" "$WFP"
check "starts with the filter store back" e2e_start_service
check "truncated directory: connect is taken" has connect '{"relay_id":"e2e-1"}' '"state":"connecting"'
check "truncated directory: the connect fails" wait_state failed 10
check "truncated directory: unknown relay" has status "" '"reason":"unknown_relay"'
check "directory file left as it was" cmp -s "$S" "$W/directory.bad"
check "device key value left as it was" test "$(device_key)" = "$(printf '00%.0s' {1..40})"
check "directory loads again" has load_directory "{\"envelope\":$(cat "$W/envelope.json")}" '"serial":1'
check "and is stored whole" cmp -s "$S" "$W/directory.good"
e2e_stop_service
cp "$W/hklm.good" "$HKLM"
check "restarts with the device key back" e2e_start_service
check "the device key again" has wg_public_key "" "$WG_PUB"

# Memory stays flat over many connect/disconnect cycles (quarantine off so freed memory is reused). The
# sanitizer's allocator keeps growing its caches over the first hundred or so cycles (the release service
# does not), so the base is taken after a warm-up.
e2e_stop_service
SERVICE_ENV="ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"
check "service restarts for the soak" e2e_start_service
rpc set_wg_interface '{"addresses":["10.64.1.2/32"]}' >/dev/null
check "200 cycles to warm up" e2e_cycles 200
rss_base=$(service_rss)
check "${E2E_SOAK_CYCLES:-1000} cycles" e2e_cycles ${E2E_SOAK_CYCLES:-1000}
rss_soak=$(service_rss)
echo "e2e memory: ${rss_base} KiB after 200 cycles, ${rss_soak} KiB after ${E2E_SOAK_CYCLES:-1000} more"
check "memory within 10% after the soak" test "$rss_soak" -le $((rss_base * 110 / 100))
