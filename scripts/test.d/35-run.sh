#!/usr/bin/env bash
# ./run as a user meets it on a machine without a display: the service installed and started under the
# service manager, on this tree's programs, in a folder of its own. What the service admits callers from
# must hold the desktop program alone. Prints "suite run: N passed, N failed".
set -u
cd "$(dirname "$0")/../.."
CHECK_LABEL=run
source tools/e2e/lib.sh

D=
RUN_PID=
finish() {
  if [[ -n $RUN_PID ]]; then
    kill -TERM "$RUN_PID" 2>/dev/null
    wait "$RUN_PID" 2>/dev/null
  fi
  if ((failed)) && [[ -n $D ]]; then
    echo "--- run output"; cat "$D/run.out" 2>/dev/null
    echo "--- service manager log (tail)"; tail -n 20 "$D/scm.log" 2>/dev/null
  fi
  [[ -n $D ]] && rm -rf "$D"
  echo "suite run: $passed passed, $failed failed"
  exit 0
}
trap finish EXIT

if [[ $(id -u) -ne 0 ]]; then
  echo "run: needs root"
  failed=1
  exit 0
fi

D=$(mktemp -d /tmp/tkrun.XXXXXX)
chmod 0755 "$D"
CODESIGN=$B/tools/codesign/teskal_codesign
PIPE_CLIENT=$B/tools/pipeclient/teskal_pipe_client
export TESKAL_PLATFORM_ROOT=$D/platform

# What an older ./run left: a pipe client beside the desktop program, signed with the checkout's key.
older_layout() {
  mkdir -p "$D/ui" &&
    cp "$PIPE_CLIENT" "$D/ui/" &&
    "$CODESIGN" keygen --subject "$PUBLISHER" --out "$D/publisher.key" >/dev/null &&
    "$CODESIGN" sign --key "$D/publisher.key" "$D/ui/teskal_pipe_client" >/dev/null
}

# As ./run starts it once it has built: root through sudo, a normal user at the console, no display.
started() {
  env -u DISPLAY -u WAYLAND_DISPLAY SUDO_UID=$UI_UID TESKAL_RUN_TREE="$B" TESKAL_RUN_DIR="$D" \
    setsid scripts/run-system.sh >"$D/run.out" 2>&1 </dev/null &
  RUN_PID=$!
  for _ in $(seq $((E2E_PATIENCE * 10))); do
    grep -q "^run: the service runs under the service manager" "$D/run.out" 2>/dev/null && return 0
    kill -0 "$RUN_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A request on the pipe from PROGRAM, run by the console user; prints the answer's line, if any.
ask() {  # ask PROGRAM METHOD [PARAMS]
  printf '{"jsonrpc":"2.0","id":1,"method":"%s"%s}\n' "$2" "${3:+,\"params\":$3}" |
    timeout 60 "$1" --uid "$UI_UID" relay 2>/dev/null | grep -m1 '"id":1'
}

only_the_desktop_program() {
  local seen
  seen=$(cd "$D/ui" && ls -A | tr '\n' ' ')
  [[ $seen == "teskal_ui teskal_ui.sig " ]] || { echo "  the admitted folder holds: $seen"; return 1; }
}

# No signature under the run's folder but the desktop program's.
nothing_else_signed() {
  local others
  others=$(find "$D" -name '*.sig' ! -path "$D/ui/teskal_ui.sig")
  [[ -z $others ]] || { echo "  also signed: $others"; return 1; }
}

desktop_program_signed() { "$CODESIGN" verify "$D/ui/teskal_ui" >/dev/null; }

# The console user's own copy of a pipe client is refused, and the kill switch stays as it was.
generic_client_refused() {
  mkdir -p "$D/elsewhere" && cp "$PIPE_CLIENT" "$D/elsewhere/" && chmod 0755 "$D/elsewhere" || return 1
  local answer
  answer=$(ask "$D/elsewhere/teskal_pipe_client" set_kill_switch '{"kill_switch":"persistent"}')
  [[ -z $answer ]] || { echo "  answered: $answer"; return 1; }
}

# Why the folder must hold nothing else: a program there signed with the run's key is admitted. (The copy is
# removed again at once.)
signed_in_the_folder_admitted() {
  cp "$PIPE_CLIENT" "$D/ui/teskal_pipe_client" &&
    "$CODESIGN" sign --key "$D/publisher.key" "$D/ui/teskal_pipe_client" >/dev/null || return 1
  local answer
  answer=$(ask "$D/ui/teskal_pipe_client" status)
  rm -f "$D/ui/teskal_pipe_client" "$D/ui/teskal_pipe_client.sig"
  [[ $answer == *'"result"'* && $answer == *'"kill_switch":"while_connecting"'* ]] || {
    echo "  answer: $answer"
    return 1
  }
}

stops() {
  kill -TERM "$RUN_PID" 2>/dev/null
  local pid=$RUN_PID
  for _ in $(seq $((E2E_PATIENCE * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$pid" 2>/dev/null
  RUN_PID=
  grep -q "^run: stopped" "$D/run.out" || return 1
  # Nothing the run started goes on: no process is left in the run's platform root.
  local left
  left=$(grep -lzx -- "TESKAL_PLATFORM_ROOT=$D/platform" /proc/[0-9]*/environ 2>/dev/null)
  [[ -z $left ]] || { echo "  still running: $left"; return 1; }
}

check "an older run's layout" older_layout
if check "the service starts" started; then
  check "the admitted folder holds the desktop program and its signature only" only_the_desktop_program
  check "nothing else is signed with the run's key" nothing_else_signed
  check "the desktop program is signed" desktop_program_signed
  check "a pipe client of the console user's own is refused" generic_client_refused
  check "a program signed in the admitted folder would be admitted" signed_in_the_folder_admitted
  check "Ctrl-C stops everything it started" stops
fi
