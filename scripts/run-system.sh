#!/usr/bin/env bash
# Called by ./run once the build is done.
#   ./run          the release programs (build/release): the service, installed and started under the
#                  service-manager stand-in, and (with a display) the desktop program beside it, until Ctrl-C
#   ./run --demo   the whole system in private network namespaces, driven from the window (scripts/demo.sh)
#
# Everything lives under build/run: the install folders, the platform root (service records, registry,
# filters, pipe), a code-signing key made for this checkout (the pipe admits only the desktop program signed
# with it), and the desktop program's data, cache and runtime folders. Ctrl-C stops the desktop program and
# the service manager, which stops the service in order; nothing stays running.
#
# The folder the service admits callers from holds the desktop program and its signature only, and nothing
# else is signed with the checkout's key: any other program there that the key signed would drive the
# service for whoever starts it.
#
# TESKAL_RUN_TREE and TESKAL_RUN_DIR name another build tree and folder (the test suite runs it on its own).
set -uo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --demo ]]; then
  exec scripts/demo.sh
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "run: the service needs root (it owns the tunnel adapter and the firewall)" >&2
  exit 1
fi
B=${TESKAL_RUN_TREE:-$PWD/build/release}
D=${TESKAL_RUN_DIR:-$PWD/build/run}
PUBLISHER="CN=TESKAL VPN AG, O=TESKAL VPN AG, L=Basel, S=Basel, C=CH"
export TESKAL_PLATFORM_ROOT=$D/platform
export SystemRoot=$B/windows
SCM=$B/platform/scm/teskal-scm
CODESIGN=$B/tools/codesign/teskal_codesign
# The desktop program runs as the user who asked for root, when there is one.
UI_UID=${SUDO_UID:-0}

SCM_PID=
UI_PID=
stop() {
  trap - INT TERM EXIT
  # The desktop program leads a process group of its own, with what it started.
  [[ -n $UI_PID ]] && kill -TERM -- "-$UI_PID" 2>/dev/null && wait "$UI_PID" 2>/dev/null
  # The manager's shutdown stops the service it runs and waits for it.
  [[ -n $SCM_PID ]] && kill -TERM "$SCM_PID" 2>/dev/null && wait "$SCM_PID" 2>/dev/null
  echo "run: stopped"
  exit 0
}
trap stop INT TERM EXIT

mkdir -p "$D/install" "$D/ui" "$D/platform/session"
chmod 0755 "$D" "$D/install" "$D/ui"
chmod 0700 "$D/platform/session"
# What an earlier run left in the admitted folder beside the desktop program goes (older runs signed a pipe
# client there).
find "$D/ui" -mindepth 1 -maxdepth 1 ! -name teskal_ui ! -name teskal_ui.sig -exec rm -rf {} + || exit 1
cp "$B/service/teskal_service" "$D/install/teskal-service" &&
  cp "$B/apps/windows/teskal_ui" "$D/ui/" || {
  echo "run: cannot install the programs under $D" >&2
  exit 1
}
[[ -f $D/publisher.key ]] || "$CODESIGN" keygen --subject "$PUBLISHER" --out "$D/publisher.key" >/dev/null || exit 1
chmod 0600 "$D/publisher.key"
"$CODESIGN" trust "$D/publisher.key" >/dev/null &&
  "$CODESIGN" sign --key "$D/publisher.key" "$D/ui/teskal_ui" >/dev/null || exit 1
cat > "$D/install/service.json" <<JSON
{"trusted_publisher": "$PUBLISHER", "ui_install_dir": "$D/ui", "wintun_dll": "$B/windows/System32/wintun.dll",
 "adapter_name": "teskal"}
JSON
# The console session: the desktop program's user is logged on at it.
printf '{"console_session":1,"logons":[{"session":1,"uids":[%s]}],"processes":[]}' "$UI_UID" \
  > "$D/platform/session/sessions.json"
chmod 0600 "$D/platform/session/sessions.json"

# The service manager in a session of its own: Ctrl-C reaches this script, which stops it in order.
setsid "$SCM" serve >>"$D/scm.log" 2>&1 &
SCM_PID=$!
# Installed once (then the manager starts it at its own start, as an automatic service), else installed now.
for _ in $(seq 50); do
  q=$("$SCM" query TESKALService 2>&1)
  [[ $q == state=* ]] && break
  [[ $q == *"error 1060"* ]] && "$D/install/teskal-service" install >>"$D/scm.log" 2>&1 && break
  sleep 0.1
done
[[ $("$SCM" query TESKALService 2>/dev/null) == "state=4 "* ]] || "$SCM" start TESKALService >>"$D/scm.log" 2>&1
for _ in $(seq 100); do
  [[ $("$SCM" query TESKALService 2>/dev/null) == "state=4 "* ]] && break
  sleep 0.1
done
if [[ $("$SCM" query TESKALService 2>/dev/null) != "state=4 "* ]]; then
  echo "run: the service did not start (see $D/scm.log and $D/install/state/logs)" >&2
  exit 1
fi
echo "run: the service runs under the service manager: $("$SCM" query TESKALService) (log: $D/install/state/logs/service.log)"

if [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display here, so no window: the service keeps running until Ctrl-C."
  echo "run: to see the window, run ./run --demo: it drives the real window on a virtual display, step by step."
else
  home=$D/home-$UI_UID
  mkdir -p "$home/data" "$home/cache" "$home/config" "$home/runtime"
  chmod 0700 "$home" "$home/runtime"
  chown -R "$UI_UID" "$home"
  # Its own home if the account has one, else the private one (root's HOME is no place for its files).
  ui_home=$(getent passwd "$UI_UID" | cut -d: -f6)
  [[ -n $ui_home && -d $ui_home ]] || ui_home=$home
  # Without a session bus (root's shell) it gets one of its own, so that what it starts on the bus ends with
  # it; such a bus has no keyring, so the account commands answer "keyring_unavailable".
  bus=()
  [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || bus=(dbus-run-session --)
  setsid setpriv --reuid="$UI_UID" --regid="$(id -g "$UI_UID" 2>/dev/null || echo 0)" --init-groups \
    env HOME="$ui_home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/runtime" TESKAL_PLATFORM_ROOT="$TESKAL_PLATFORM_ROOT" \
    "${bus[@]}" "$D/ui/teskal_ui" >"$D/ui.log" 2>&1 &
  UI_PID=$!
  echo "run: the desktop program's window is open (log: $D/ui.log); closing it leaves the service running."
  echo "run: Ctrl-C stops both."
fi
wait "$SCM_PID"
echo "run: the service manager ended" >&2
