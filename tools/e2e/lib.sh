# Shared by the end-to-end tests and the demo: a client host and a relay host in private network namespaces,
# the three relays on the relay host, a signed directory for them, and the service on the client host.
# Sourced by bash scripts; every name it creates carries the prefix $E2E (default "tke" and a per-run suffix).

# Each run takes a suffix of its own (interface names stay within 15 characters), so two runs on one machine
# never tear down each other's namespaces.
if [[ -z ${E2E:-} ]]; then
  while :; do
    E2E=tke$(printf '%03x' $((RANDOM % 4096)))
    ip netns list 2>/dev/null | grep -q "^${E2E}-[cr]\b" || break
  done
fi
C=${E2E}-c           # the client host: the service, its adapter, the desktop program stand-in
R=${E2E}-r           # the relay host
RELAY_IP=203.0.113.10
B=${B:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/debug}
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PY=/usr/bin/python3
# Seconds that a wait for a start or a state change may take before it counts as failed: a sanitized service
# and the relays on a busy machine start slowly, and these limits only prove that the wait ends.
E2E_PATIENCE=${E2E_PATIENCE:-60}
UI_UID=65534
PUBLISHER="CN=TESKAL VPN AG, O=TESKAL VPN AG, L=Basel, S=Basel, C=CH"

inc() { ip netns exec "$C" "$@"; }
inr() { ip netns exec "$R" "$@"; }

# A work folder every user can pass through (the desktop stand-in runs unprivileged).
e2e_workdir() {
  W=$(mktemp -d "/tmp/${E2E}.XXXXXX")
  chmod 0711 "$W"
  export TESKAL_PLATFORM_ROOT=$W/platform
  export SystemRoot=$B/windows
}

e2e_cleanup() {
  e2e_stop_window
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  [[ -n ${ACCOUNT_PID:-} ]] && kill "$ACCOUNT_PID" 2>/dev/null && wait "$ACCOUNT_PID" 2>/dev/null
  # The service manager's shutdown stops the service it runs.
  [[ -n ${SCM_PID:-} ]] && kill -TERM "$SCM_PID" 2>/dev/null && wait "$SCM_PID" 2>/dev/null
  [[ -n ${SERVICE_PID:-} ]] && kill -INT "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  [[ -n ${RELAY_PID:-} ]] && kill "$RELAY_PID" 2>/dev/null
  exec 7>&- 2>/dev/null
  [[ -n ${WATCH_PID:-} ]] && kill "$WATCH_PID" 2>/dev/null
  for pid in ${OUTSIDE_PIDS:-}; do kill "$pid" 2>/dev/null; done
  [[ -n ${WG_PID:-} ]] && kill "$WG_PID" 2>/dev/null && wait "$WG_PID" 2>/dev/null
  # Once stopped, an id is forgotten: a second cleanup must not hit a process that took it over since.
  XVFB_PID= ACCOUNT_PID= SCM_PID= SERVICE_PID= RELAY_PID= WATCH_PID= WG_PID=
  ip netns delete "$C" 2>/dev/null
  ip netns delete "$R" 2>/dev/null
  [[ -n ${W:-} && -d $W ]] && rm -rf "$W"
  return 0
}

# Two hosts joined by a link; the relay host also holds the relays' public address.
e2e_network() {
  ip netns delete "$C" 2>/dev/null; ip netns delete "$R" 2>/dev/null
  ip netns add "$C" && ip netns add "$R" || return 1
  inc ip link set lo up && inr ip link set lo up
  ip link add "${E2E}-vc" type veth peer name "${E2E}-vr" || return 1
  ip link set "${E2E}-vc" netns "$C" && ip link set "${E2E}-vr" netns "$R"
  inc ip addr add 192.168.100.2/24 dev "${E2E}-vc" && inc ip link set "${E2E}-vc" up
  inr ip addr add 192.168.100.1/24 dev "${E2E}-vr" && inr ip link set "${E2E}-vr" up
  inr ip addr add "$RELAY_IP/32" dev lo
  inr sysctl -qw net.ipv4.ip_forward=1
  inc ip route add default via 192.168.100.1
}

# For the leak test: IPv6 on the link, servers "outside" on the relay host (198.51.100.53 and 2001:db8:53::53,
# reached over the link by host routes so that nothing reaches them through the tunnel, plus the relay host's
# LAN addresses), a loopback DNS and an inbound port on the client host, and ping rights for every user there.
e2e_outside() {
  inc ip -6 addr add fd00:100::2/64 dev "${E2E}-vc" nodad && inr ip -6 addr add fd00:100::1/64 dev "${E2E}-vr" nodad &&
    inc ip -6 route add default via fd00:100::1 || return 1
  inr ip addr add 198.51.100.53/32 dev lo && inr ip -6 addr add 2001:db8:53::53/128 dev lo || return 1
  inc ip route add 198.51.100.53/32 via 192.168.100.1 && inc ip -6 route add 2001:db8:53::53/128 via fd00:100::1 || return 1
  inc sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  inr $PY "$SRC/tools/e2e/leak_probes.py" serve 198.51.100.53:53/udp 198.51.100.53:53/tcp "[2001:db8:53::53]:53/udp" \
    198.51.100.53:443/tcp "[2001:db8:53::53]:443/tcp" 192.168.100.1:8080/tcp "[fd00:100::1]:8080/tcp" \
    >"$W/outside.log" 2>&1 &
  OUTSIDE_PIDS="$!"
  inc $PY "$SRC/tools/e2e/leak_probes.py" serve 127.0.0.1:53/udp 0.0.0.0:8081/tcp >"$W/inside.log" 2>&1 &
  OUTSIDE_PIDS="$OUTSIDE_PIDS $!"
  for _ in $(seq $((E2E_PATIENCE * 10))); do grep -q serving "$W/outside.log" && grep -q serving "$W/inside.log" && return 0; sleep 0.1; done
  return 1
}

# e2e_leak_check NAME ALLOW_LAN FAMILIES [TUNNEL_GATEWAY [STATE MODE]]: puts the filters the filtering-engine
# stand-in holds right now in force in the client host's namespace as an nftables table, sends the probes
# (as a user other than the service's) and one from outside, prints the table of what passed, and fails when
# that differs from what the kill switch allows in that state and mode (asked of the service unless given).
e2e_leak_check() {
  local name=$1 lan=$2 fams=$3 gw=${4:-} state=${5:-} mode=${6:-} before after
  for _ in 1 2 3; do  # the filters read between two equal answers belong to that state
    [[ -z ${5:-} ]] && before=$(rpc status | jget result)
    inc "$B/tools/wfp_nft/teskal-wfp-nft" --service-exe "$W/install/teskal-service" >"$W/leak.nft" || return 1
    [[ -n ${5:-} ]] && break
    after=$(rpc status | jget result)
    [[ $before == "$after" ]] && break
  done
  if [[ -z ${5:-} ]]; then
    state=$(jget state <<<"$after")
    mode=$(jget kill_switch <<<"$after")
  fi
  inc nft delete table inet teskal_kill_switch 2>/dev/null
  inc nft -f "$W/leak.nft" || return 1
  { inc setpriv --reuid=65534 --regid=65534 --clear-groups $PY "$SRC/tools/e2e/leak_probes.py" out "$gw"
    inr $PY "$SRC/tools/e2e/leak_probes.py" in; } >"$W/leak.out"
  inc nft delete table inet teskal_kill_switch
  $PY "$SRC/tools/e2e/leak_probes.py" judge "$name" "$state" "$mode" "$lan" "$fams" <"$W/leak.out"
}

# A test certificate authority and the relay's certificate for relay.test and its address.
e2e_certs() {
  mkdir -p "$W/ca"
  (cd "$W/ca" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
      -subj "/CN=TESKAL end-to-end test CA" 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr \
      -subj "/CN=relay.test" 2>/dev/null &&
    printf 'subjectAltName=DNS:relay.test,IP:%s\nextendedKeyUsage=serverAuth\n' "$RELAY_IP" > ext.cnf &&
    openssl x509 -req -in relay.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out relay.crt -days 2 \
      -extfile ext.cnf 2>/dev/null)
}

# Starts the MASQUE relays (HTTP/3 on 443 unless $1 is "h2-only", HTTP/2 on 8443) on the relay host.
e2e_start_relay() {
  local h3=(--h3-port 443)
  [[ ${1:-} == h2-only ]] && h3=()
  ip netns exec "$R" "$B/tools/relay/teskal-test-relay" --cert "$W/ca/relay.crt" --key "$W/ca/relay.key" --listen "$RELAY_IP" \
    --h2-port 8443 "${h3[@]}" --tun-netns "$R" --tun-name "${E2E}m0" --tun-v4 10.65.0.1/24 --tun-v6 fd00:65::1/120 \
    --issuer-key "$(cat "$W/issuer.spki")" >"$W/relay.log" 2>&1 &
  RELAY_PID=$!
  for _ in $(seq $((E2E_PATIENCE * 10))); do [[ -f $W/relay.log ]] && grep -q "relay ready" "$W/relay.log" && return 0; sleep 0.1; done
  cat "$W/relay.log" 2>/dev/null; return 1
}

e2e_stop_relay() {
  [[ -n ${RELAY_PID:-} ]] && kill "$RELAY_PID" 2>/dev/null && wait "$RELAY_PID" 2>/dev/null
  RELAY_PID=
}

# wireguard-go on the relay host, with the device's public key as its one peer. It runs in the foreground
# of a background job, so cleanup stops it by its process id.
e2e_start_wireguard() {
  local peer=$1
  (umask 077 && inr wg genkey > "$W/wg-relay.key")
  WG_RELAY_PUB=$(wg pubkey < "$W/wg-relay.key")
  ip netns exec "$R" wireguard-go -f "${E2E}wg" >"$W/wireguard-go.log" 2>&1 &
  WG_PID=$!
  local _
  for _ in $(seq $((E2E_PATIENCE * 10))); do [[ -S /var/run/wireguard/${E2E}wg.sock ]] && break; sleep 0.1; done
  [[ -S /var/run/wireguard/${E2E}wg.sock ]] || return 1
  inr wg set "${E2E}wg" listen-port 51820 private-key "$W/wg-relay.key" peer "$peer" allowed-ips 10.64.1.2/32
  inr ip addr add 10.64.0.1/16 dev "${E2E}wg" && inr ip link set "${E2E}wg" up
}

e2e_stop_wireguard() {
  [[ -n ${WG_PID:-} ]] && kill "$WG_PID" 2>/dev/null && wait "$WG_PID" 2>/dev/null
  WG_PID=
}

# Keys, the token issuer and the signed directory naming the three endpoints.
# The directory signing key; its public half goes into the service's configuration.
e2e_directory_key() {
  [[ -f $W/dir.seed ]] || "$B/tools/dirsign/teskal-dirsign" keygen "$W/dir.seed" >/dev/null
  DIR_PUB=$("$B/tools/dirsign/teskal-dirsign" pubkey "$W/dir.seed")
}

e2e_directory() {
  e2e_directory_key
  [[ -f $W/issuer.pem ]] || $PY "$SRC/service/directory/tests/independent_issuer.py" keygen "$W/issuer.pem" > "$W/issuer.spki"
  cat > "$W/directory.desc.json" <<JSON
{"serial": ${1:-1}, "expires_in": 86400,
 "relays": [{"id": "e2e-1", "country": "ch", "city": "basel", "hosting": "dedicated_ram_only",
   "weight": 100, "endpoints": [
     {"transport": "wg", "host": "$RELAY_IP", "port": 51820, "wg_public_key": "${WG_RELAY_PUB}"},
     {"transport": "masque_h3", "host": "relay.test", "port": 443, "addrs": ["$RELAY_IP"]},
     {"transport": "masque_h2", "host": "relay.test", "port": 8443, "addrs": ["$RELAY_IP"]}]}],
 "issuer_keys": [{"public_key": "$(cat "$W/issuer.spki")", "not_after_in": 86400, "class": "standard"}]}
JSON
  "$B/tools/dirsign/teskal-dirsign" sign "$W/dir.seed" "$W/directory.desc.json" --out "$W/envelope.json"
}

# The installed service (a copy of the end-to-end build, which also trusts the test authority, or the program
# E2E_SERVICE_BIN names, for a world without the MASQUE relays) and the desktop stand-in: the pipe client,
# signed by the trusted publisher, run by an unprivileged console user.
e2e_install() {
  mkdir -p "$W/install" "$W/ui"
  cp "${E2E_SERVICE_BIN:-$B/service/teskal_service_e2e}" "$W/install/teskal-service"
  cp "$B/tools/pipeclient/teskal_pipe_client" "$W/ui/"
  chmod 0755 "$W/ui" "$W/install"
  cat > "$W/install/service.json" <<JSON
{"trusted_publisher": "$PUBLISHER", "ui_install_dir": "$W/ui", "wintun_dll": "$B/windows/System32/wintun.dll",
 "adapter_name": "${E2E}tun", "directory_trust_keys": ["$DIR_PUB"]}
JSON
  "$B/tools/codesign/teskal_codesign" keygen --subject "$PUBLISHER" --out "$W/publisher.key" >/dev/null &&
    "$B/tools/codesign/teskal_codesign" trust "$W/publisher.key" >/dev/null &&
    "$B/tools/codesign/teskal_codesign" sign --key "$W/publisher.key" "$W/ui/teskal_pipe_client" >/dev/null || return 1
  mkdir -p "$TESKAL_PLATFORM_ROOT/session" "$TESKAL_PLATFORM_ROOT/iphlp"
  chmod 0700 "$TESKAL_PLATFORM_ROOT/session" "$TESKAL_PLATFORM_ROOT/iphlp"
  printf '{"console_session":1,"logons":[{"session":1,"uids":[%s]}],"processes":[]}' "$UI_UID" \
    > "$TESKAL_PLATFORM_ROOT/session/sessions.json"
  chmod 0600 "$TESKAL_PLATFORM_ROOT/session/sessions.json"
  # The IP Helper stand-in acts on the real routing table only inside the client host's namespace.
  echo "netns $(inc stat -L -c %i /proc/self/ns/net)" > "$TESKAL_PLATFORM_ROOT/iphlp/backend"
}

e2e_start_service() {
  ip netns exec "$C" env TESKAL_E2E_EXTRA_CA="$W/ca/ca.crt" ${SERVICE_ENV:-} "$W/install/teskal-service" console \
    >>"$W/service.log" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq $((E2E_PATIENCE * 10))); do rpc status >/dev/null 2>&1 && return 0; sleep 0.1; done
  cat "$W/service.log"; return 1
}

# The service as Windows runs it: installed, started by the service manager, whose word on the service's
# process the desktop side checks before it trusts the pipe.
e2e_start_managed_service() {
  # (Started with ip netns exec itself, not a shell function, so that $! is the manager's own process; in
  # a session of its own, so that a Ctrl-C reaches only the script, which stops it in order.)
  ip netns exec "$C" setsid env TESKAL_E2E_EXTRA_CA="$W/ca/ca.crt" TESKAL_PLATFORM_ROOT="$TESKAL_PLATFORM_ROOT" \
    SystemRoot="$SystemRoot" "$B/platform/scm/teskal-scm" serve >>"$W/service.log" 2>&1 &
  SCM_PID=$!
  local installed=
  for _ in $(seq $((E2E_PATIENCE * 10))); do
    inc "$W/install/teskal-service" install >>"$W/service.log" 2>&1 && installed=1 && break
    sleep 0.1
  done
  [[ -n $installed ]] || return 1
  e2e_managed start
}

# e2e_managed start|stop: asks the service manager to start or stop the service and waits until the pipe
# answers, or until the manager reports the service stopped and its process gone (a service that has
# reported stopped cannot start again while its process still ends).
e2e_managed() {
  inc "$B/platform/scm/teskal-scm" "$1" TESKALService >>"$W/service.log" 2>&1 || return 1
  for _ in $(seq $((E2E_PATIENCE * 10))); do
    if [[ $1 == start ]]; then
      rpc status >/dev/null 2>&1 && return 0
    else
      [[ $(inc "$B/platform/scm/teskal-scm" query TESKALService 2>/dev/null) == "state=1 pid=0 "* ]] && return 0
    fi
    sleep 0.1
  done
  return 1
}

# The local account service on the client host's loopback, with the directory and the token issuer.
e2e_start_account_service() {
  mkdir -p "$W/acct"
  $PY "$SRC/tools/account/account_service.py" certs "$W/acct" || return 1
  chmod 0755 "$W/acct" && chmod 0644 "$W/acct/ca.crt"
  ip netns exec "$C" $PY "$SRC/tools/account/account_service.py" serve --cert "$W/acct/server.crt" \
    --key "$W/acct/server.key" --issuer "$W/issuer.pem" --directory "$W/envelope.json" --ready "$W/acct/ready.json" \
    >"$W/account.log" 2>&1 &
  ACCOUNT_PID=$!
  for _ in $(seq $((E2E_PATIENCE * 10))); do [[ -f $W/acct/ready.json ]] && break; sleep 0.1; done
  [[ -f $W/acct/ready.json ]] || return 1
  ACCOUNT_PORT=$(jget https < "$W/acct/ready.json")
  CONTROL_PORT=$(jget control < "$W/acct/ready.json")
}

# Control requests to the account service (inside the client host).
control() {  # control METHOD PATH [BODY]
  inc curl -sS --noproxy '*' -X "$1" "http://127.0.0.1:$CONTROL_PORT$2" ${3:+--data "$3"}
}

# The desktop program's test build (the one WebKitWebDriver may drive, and which reads the account service's
# address and test authority from TESKAL_E2E_ACCOUNT_URL and TESKAL_E2E_EXTRA_CA), installed and signed
# beside the pipe client.
e2e_install_window() {
  cp "$B/apps/windows/teskal_ui_test" "$W/ui/" &&
    "$B/tools/codesign/teskal_codesign" sign --key "$W/publisher.key" "$W/ui/teskal_ui_test" >/dev/null
}

# A virtual display on the client host: Xvfb picks a free number and writes it into a fifo once it listens.
# It must not reset when its last client leaves (the window quit and started again): a client that connects
# while it resets can wait for its answer forever.
e2e_start_display() {
  mkfifo "$W/display" || return 1
  ip netns exec "$C" Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$W/display" >/dev/null 2>&1 &
  XVFB_PID=$!
  local n=
  read -r n <"$W/display"
  [[ -n $n ]] && WINDOW_DISPLAY=:$n
}

# The window road (tools/e2e/window_road.py): run by the console user on the client host with a private
# session bus and keyring, on the virtual display, fed one step a line through `win`. Its screenshots go to
# $W/shots; its temporary files, the keyring's home among them, stay in $W/tmp.
e2e_start_window() {
  mkdir -p "$W/shots" "$W/tmp" && chown "$UI_UID:$UI_UID" "$W/shots" "$W/tmp" &&
    mkfifo "$W/window.in" "$W/window.out" || return 1
  chmod 0666 "$W/window.in" "$W/window.out"
  ip netns exec "$C" setpriv --reuid="$UI_UID" --regid="$UI_UID" --clear-groups \
    env TESKAL_E2E_ACCOUNT_URL="https://127.0.0.1:$ACCOUNT_PORT" TESKAL_E2E_EXTRA_CA="$W/acct/ca.crt" \
    TESKAL_PLATFORM_ROOT="$TESKAL_PLATFORM_ROOT" TMPDIR="$W/tmp" LANGUAGE=en LANG=C.UTF-8 \
    "$SRC/tools/keyring/with_private_keyring.sh" env DISPLAY="$WINDOW_DISPLAY" NO_AT_BRIDGE=1 \
    $PY "$SRC/tools/e2e/window_road.py" "$B" "$SRC" "$W/shots" "$W/ui/teskal_ui_test" \
    <"$W/window.in" >"$W/window.out" 2>"$W/window.err" &
  WINDOW_PID=$!
  exec 5>"$W/window.in" 6<"$W/window.out"
}

# The world of the window road, up to a window that has not started yet: both hosts, the relays, a directory
# signed for them, the service under the service manager, the local account service, a virtual display and
# the window road. Says which part failed.
e2e_window_world() {
  e2e_network && e2e_certs && e2e_directory_key && e2e_install && e2e_install_window || { echo "install failed"; return 1; }
  e2e_start_managed_service || { echo "the service did not start"; return 1; }
  WG_PUB=$(rpc wg_public_key | jget result wg_public_key)
  e2e_start_wireguard "$WG_PUB" || { echo "wireguard-go did not start"; return 1; }
  e2e_directory 1 >/dev/null && e2e_start_relay || { echo "the relays did not start"; return 1; }
  e2e_start_account_service || { echo "the account service did not start"; return 1; }
  e2e_start_display && e2e_start_window || { echo "the display did not start"; return 1; }
}

# win STEP [ARGS...]: one step of the window road; prints its answer line and fails unless it is {"ok": ...}.
win() {
  local line
  printf '%s\n' "$*" >&5 || { echo '{"error":"the window road is gone"}'; return 1; }
  if ! IFS= read -r -t "${WIN_LIMIT:-120}" line <&6; then
    echo '{"error":"the window road did not answer"}'
    return 1
  fi
  printf '%s\n' "$line"
  [[ $line == '{"ok":'* ]]
}

# The end of its input ends the road, with the program and the driver it started; a road that does not end
# within 10 s is stopped.
e2e_stop_window() {
  [[ -n ${WINDOW_PID:-} ]] || return 0
  exec 5>&- 6<&-
  for _ in $(seq 100); do kill -0 "$WINDOW_PID" 2>/dev/null || break; sleep 0.1; done
  kill "$WINDOW_PID" 2>/dev/null
  wait "$WINDOW_PID" 2>/dev/null
  WINDOW_PID=
}

e2e_stop_service() {
  [[ -n ${SERVICE_PID:-} ]] && kill -INT "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID"
  local rc=$?
  SERVICE_PID=
  return $rc
}

# One request from the desktop stand-in; prints the response line.
rpc() {
  local req="{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\"${2:+,\"params\":$2}}"
  printf '%s\n' "$req" | inc "$W/ui/teskal_pipe_client" --uid "$UI_UID" relay | grep -m1 '"id":1'
}

# Extracts a member of a JSON line (python for robustness).
jget() { $PY -c 'import json,sys; v=json.loads(sys.stdin.read()); [v:=v[k] if isinstance(v,dict) else v[int(k)] for k in sys.argv[1:]]; print(v if not isinstance(v,(dict,list)) else json.dumps(v))' "$@" 2>/dev/null; }

state() { rpc status | jget result state; }

# Waits until the status state is $1: at most $2 seconds, or E2E_PATIENCE if that is longer (a limit here only
# proves that the change comes).
wait_state() {
  local want=$1 limit=${2:-0}
  ((limit > E2E_PATIENCE)) || limit=$E2E_PATIENCE
  for _ in $(seq $((limit * 5))); do [[ $(state) == "$want" ]] && return 0; sleep 0.2; done
  return 1
}

# Loads the directory, fills the token store from the issuer, sets the WireGuard interface.
e2e_provision() {
  local loaded key_id
  loaded=$(rpc load_directory "{\"envelope\":$(cat "$W/envelope.json")}")
  key_id=$(jget result issuer_key_ids 0 <<<"$loaded")
  [[ -n $key_id ]] || { echo "load_directory: $loaded"; return 1; }
  rpc blind_tokens "{\"key_id\":\"$key_id\",\"count\":32}" | jget result request > "$W/blinded.json"
  $PY "$SRC/service/directory/tests/independent_issuer.py" sign "$W/issuer.pem" "$W/blinded.json" > "$W/signed.json"
  rpc store_tokens "{\"key_id\":\"$key_id\",\"response\":$(cat "$W/signed.json")}" | grep -q '"stored":32'
}

# Subscribes the desktop stand-in; every line it receives goes to $W/notifications.txt until cleanup.
# Returns once the subscribe is answered (at most 30 s), so that no later change goes unseen.
e2e_watch() {
  mkfifo "$W/watch.in"
  inc "$W/ui/teskal_pipe_client" --uid "$UI_UID" relay < "$W/watch.in" > "$W/notifications.txt" 2>&1 &
  WATCH_PID=$!
  exec 7>"$W/watch.in"
  printf '{"jsonrpc":"2.0","id":1,"method":"subscribe"}\n' >&7
  for _ in $(seq 300); do grep -q '"id":1,' "$W/notifications.txt" && return 0; sleep 0.1; done
  return 1
}

# The service's resident memory in KiB.
service_rss() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVICE_PID/status"; }

# Connects and disconnects N times on one pipe connection, each time waiting for the status notifications
# of connected and of idle.
e2e_cycles() {
  local n=$1 i line started=$SECONDS
  coproc CYCLE { exec ip netns exec "$C" "$W/ui/teskal_pipe_client" --uid "$UI_UID" relay; }
  printf '{"jsonrpc":"2.0","id":0,"method":"subscribe"}\n' >&"${CYCLE[1]}"
  for ((i = 1; i <= n; i++)); do
    printf '{"jsonrpc":"2.0","id":%d,"method":"connect","params":{"relay_id":"e2e-1"}}\n' "$i" >&"${CYCLE[1]}"
    while IFS= read -r -t 20 line <&"${CYCLE[0]}"; do [[ $line == *'"state":"connected"'*status_changed* || $line == *status_changed*'"state":"connected"'* ]] && break; done || { echo "cycle $i: no connected"; break; }
    printf '{"jsonrpc":"2.0","id":%d,"method":"disconnect"}\n' "$i" >&"${CYCLE[1]}"
    while IFS= read -r -t 20 line <&"${CYCLE[0]}"; do [[ $line == *status_changed*'"state":"idle"'* ]] && break; done || { echo "cycle $i: no idle"; break; }
  done
  # A subscribed session outlives the end of its requests, so the stand-in is ended rather than awaited.
  { kill "$CYCLE_PID" && wait "$CYCLE_PID"; } 2>/dev/null
  echo "e2e: $((i - 1)) cycles in $((SECONDS - started)) s"
  ((i > n))
}

# same ACTUAL EXPECTED: equal, or both shown.
same() {
  [[ $1 == "$2" ]] && return 0
  echo "  got:  $1"
  echo "  want: $2"
  return 1
}

# One check of a suite: runs COMMAND, counts it in $passed or $failed and prints "<suite> NAME: ok" or
# "<suite> NAME: FAILED" with the suite's label ($CHECK_LABEL, default "e2e"); fails when COMMAND failed.
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "${CHECK_LABEL:-e2e} $name: ok"
  else
    failed=$((failed + 1))
    echo "${CHECK_LABEL:-e2e} $name: FAILED"
    return 1
  fi
}
