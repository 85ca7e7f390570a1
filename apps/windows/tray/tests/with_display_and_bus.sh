#!/bin/bash
# Runs a command on an X display of its own (Xvfb picks a free number) inside a private D-Bus session.
set -u
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$dir/display" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
read -r number <"$dir/display" || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$number" NO_AT_BRIDGE=1 dbus-run-session -- "$@"
