#!/usr/bin/env bash
# The desktop program's real window under Xvfb, driven through WebKitWebDriver, against the real service;
# and its start-up paths. Prints "suite window: N passed, N failed".
set -u
cd "$(dirname "$0")/../.."
B=${B:-$PWD/build/debug}
if [[ ! -x $B/apps/windows/teskal_ui_test ]]; then
  echo "window: the desktop program's test build is missing"
  echo "suite window: 0 passed, 1 failed"
  exit 0
fi
out=$B/test-output/window
mkdir -p "$out"
# A private session bus for the notifications; the display is the suite's own.
dbus-run-session -- /usr/bin/python3 apps/windows/shell/tests/window_test.py "$B" "$PWD" "$out" 2>&1 |
  grep -v -e '^dbus-daemon\[' -e 'SpiRegistry daemon'
