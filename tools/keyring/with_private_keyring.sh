#!/usr/bin/env bash
# with_private_keyring.sh COMMAND...: runs COMMAND on a private D-Bus session bus with its own unlocked
# gnome-keyring in a temporary home, so that tests never touch the user's own keyring or session.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/teskal-keyring.XXXXXX") || exit 1
mkdir -m 0700 "$dir/run"
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache XDG_RUNTIME_DIR=$dir/run
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- bash -c '
  printf "teskal-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  exec "$@"' _ "$@" 2> >(grep -v "Failed to set fd limit" >&2)
rc=$?
rm -rf "$dir"
exit $rc
