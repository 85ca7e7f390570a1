# Shared by the end-to-end tests and the demo: a client host and a relay host in private network namespaces,
# the three relays on the relay host, a signed directory for them, and the service on the client host.
# Sourced by bash scripts; every name it creates carries the prefix $E2E (default "tke2e").

E2E=${E2E:-tke2e}
C=${E2E}-c           # the client host: the service, its adapter, the desktop program stand-in
R=${E2E}-r           # the relay host
RELAY_IP=203.0.113.10
B=${B:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/debug}
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PY=/usr/bin/python3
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
  [[ -n ${SERVICE_PID:-} ]] && kill -INT "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  [[ -n ${RELAY_PID:-} ]] && kill "$RELAY_PID" 2>/dev/null
  exec 7>&- 2>/dev/null
  [[ -n ${WATCH_PID:-} ]] && kill "$WATCH_PID" 2>/dev/null
  for pid in ${OUTSIDE_PIDS:-}; do kill "$pid" 2>/dev/null; done
  [[ -n ${WG_PID:-} ]] && kill "$WG_PID" 2>/dev/null && wait "$WG_PID" 2>/dev/null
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
  for _ in $(seq 50); do grep -q serving "$W/outside.log" && grep -q serving "$W/inside.log" && return 0; sleep 0.1; done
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
  for _ in $(seq 100); do [[ -f $W/relay.log ]] && grep -q "relay ready" "$W/relay.log" && return 0; sleep 0.1; done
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
  for _ in $(seq 100); do [[ -S /var/run/wireguard/${E2E}wg.sock ]] && break; sleep 0.05; done
  [[ -S /var/run/wireguard/${E2E}wg.sock ]] || return 1
  inr wg set "${E2E}wg" listen-port 51820 private-key "$W/wg-relay.key" peer "$peer" allowed-ips 10.64.1.2/32
  inr ip addr add 10.64.0.1/16 dev "${E2E}wg" && inr ip link set "${E2E}wg" up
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
 "relays": [{"id": "e2e-1", "country": "Switzerland", "city": "Basel", "hosting": "dedicated_ram_only",
   "weight": 100, "endpoints": [
     {"transport": "wg", "host": "$RELAY_IP", "port": 51820, "wg_public_key": "${WG_RELAY_PUB}"},
     {"transport": "masque_h3", "host": "relay.test", "port": 443, "addrs": ["$RELAY_IP"]},
     {"transport": "masque_h2", "host": "relay.test", "port": 8443, "addrs": ["$RELAY_IP"]}]}],
 "issuer_keys": [{"public_key": "$(cat "$W/issuer.spki")", "not_after_in": 86400, "class": "standard"}]}
JSON
  "$B/tools/dirsign/teskal-dirsign" sign "$W/dir.seed" "$W/directory.desc.json" --out "$W/envelope.json"
}

# The installed service (a copy of the end-to-end build, which also trusts the test authority) and the
# desktop stand-in: the pipe client, signed by the trusted publisher, run by an unprivileged console user.
e2e_install() {
  mkdir -p "$W/install" "$W/ui"
  cp "$B/service/teskal_service_e2e" "$W/install/teskal-service"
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
  for _ in $(seq 100); do rpc status >/dev/null 2>&1 && return 0; sleep 0.1; done
  cat "$W/service.log"; return 1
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

# Waits until the status state is $1 (at most $2 seconds, default 20).
wait_state() {
  local want=$1 limit=${2:-20}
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
e2e_watch() {
  mkfifo "$W/watch.in"
  inc "$W/ui/teskal_pipe_client" --uid "$UI_UID" relay < "$W/watch.in" > "$W/notifications.txt" 2>&1 &
  WATCH_PID=$!
  exec 7>"$W/watch.in"
  printf '{"jsonrpc":"2.0","id":1,"method":"subscribe"}\n' >&7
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

# One check of a suite: runs COMMAND, counts it in $passed or $failed and prints "<suite> NAME: ok" or
# "<suite> NAME: FAILED" with the suite's label ($CHECK_LABEL, default "e2e").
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
  fi
}
