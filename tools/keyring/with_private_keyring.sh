#!/usr/bin/env bash
# with_private_keyring.sh COMMAND...: runs COMMAND on a private D-Bus session bus with its own unlocked
# gnome-keyring in a temporary home, so that tests never touch the user's own keyring or session. TERM, INT
# and HUP are passed on to COMMAND (as TERM: a command started in the background ignores INT); however
# COMMAND ends, the bus, the keyring daemon (which leaves with its bus) and the home go with it.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/teskal-keyring.XXXXXX") || exit 1
bus=
child=
finish() {
  [[ -n $bus ]] && kill "$bus" 2>/dev/null && wait "$bus" 2>/dev/null
  # The keyring daemon ends when its bus goes and takes its control socket along.
  for _ in $(seq 100); do [[ -e $dir/run/keyring/control ]] || break; sleep 0.02; done
  rm -rf "$dir"
}
forward() { [[ -n $child ]] && kill -TERM "$child" 2>/dev/null; }
trap forward TERM INT HUP

mkdir -m 0700 "$dir/run" && mkfifo "$dir/bus" || { finish; exit 1; }
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache XDG_RUNTIME_DIR=$dir/run
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# The bus prints its address into the fifo once it listens. Neither it nor the services it starts on demand
# write anything worth keeping, and they must not write into the command's output.
dbus-daemon --session --address="unix:path=$dir/run/bus" --nofork --nopidfile --print-address=3 3>"$dir/bus" >/dev/null 2>&1 &
bus=$!
address=
read -r address <"$dir/bus"
[[ -n $address ]] || { finish; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$address
printf "teskal-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || { finish; exit 1; }

"$@" <&0 &
child=$!
# A trapped signal ends `wait` early: wait again until the command has really ended.
while :; do
  wait "$child"
  rc=$?
  ((rc > 128)) && kill -0 "$child" 2>/dev/null && continue
  break
done
finish
exit $rc
