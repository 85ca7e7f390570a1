#!/usr/bin/env bash
# Called by ./run once the build is done.
#   ./run          the service in console mode from a prepared install folder (build/run), until Ctrl-C
#   ./run --demo   the whole system in private network namespaces: relays, a signed directory, a scripted client
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --demo ]]; then
  exec scripts/demo.sh
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "run: the service needs root (it owns the tunnel adapter and the firewall)" >&2
  exit 1
fi
B=$PWD/build/debug
D=$PWD/build/run
mkdir -p "$D/install" "$D/ui"
chmod 0755 "$D" "$D/install" "$D/ui"
cp "$B/service/teskal_service" "$D/install/teskal-service"
# The desktop program is installed beside it; the pipe admits only its signed image from this folder.
[[ -f $D/ui/teskal_pipe_client ]] || cp "$B/tools/pipeclient/teskal_pipe_client" "$D/ui/"
cat > "$D/install/service.json" <<JSON
{"ui_install_dir": "$D/ui", "wintun_dll": "$B/windows/System32/wintun.dll", "adapter_name": "teskal"}
JSON
export TESKAL_PLATFORM_ROOT=$D/platform
export SystemRoot=$B/windows
echo "run: service console from $D/install (platform root $TESKAL_PLATFORM_ROOT); Ctrl-C stops it"
exec "$D/install/teskal-service" console
