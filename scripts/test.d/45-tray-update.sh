#!/usr/bin/env bash
# The desktop program's tray on a private session bus (with a stand-in for the desktop's tray watcher) and
# its update installation against the local update host. Prints "suite tray: N passed, N failed".
set -u
cd "$(dirname "$0")/../.."
B=${B:-$PWD/build/debug}
if [[ ! -x $B/apps/windows/teskal_ui_test ]]; then
  echo "tray: the desktop program's test build is missing"
  echo "suite tray: 0 passed, 1 failed"
  exit 0
fi
out=$B/test-output/tray
mkdir -p "$out"
dbus-run-session -- /usr/bin/python3 apps/windows/tray/tests/tray_update_program_test.py "$B" "$PWD" "$out" 2>&1 |
  grep -v -e '^dbus-daemon\[' -e 'SpiRegistry daemon'
