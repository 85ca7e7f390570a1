#!/usr/bin/env bash
# Click to connected: what the window and its bridge add to the road of one connect request (root; not part
# of ./test). In the demo's world (release build): the time from the connect click in the real window to
# "connected" on the page (both on the page's clock), beside the time from a `connect` request on the pipe
# to the "connected" status notification (the pipe client stand-in, on the same user's side of the pipe),
# for the same relay over the same transport (WireGuard), in the same run. Rounds alternate which road goes
# first; after each connect the road disconnects and the page's own sync (which every new connection
# starts) is left to finish. A single connect's time swings with the machine (the stand-ins flush their
# stores to disk), so the rounds come in groups: each group's ratio is of its two medians, and the figure is
# the median of the groups' ratios, shown with their spread.
# Ends with one line:
#   ratio window_connect_vs_pipe = <median of the groups' pipe / window> (target >= 0.80) ...
#
#   bench/window_connect.sh [groups, default 9] [rounds per group, default 9]
set -u
cd "$(dirname "$0")/.."
groups=${1:-9}
per_group=${2:-9}
rounds=$((groups * per_group))
if [[ $(id -u) -ne 0 ]]; then
  echo "window_connect: needs root (network namespaces)" >&2
  exit 1
fi
scripts/deps.sh
scripts/build.sh demo teskal_service_e2e teskal_pipe_client teskal-test-relay teskal-dirsign teskal_codesign \
  teskal_wintun teskal_ipconfig teskal_netsh teskal-scm teskal_ui_test >/dev/null || exit 1
B=$PWD/build/demo
E2E=${BENCH_PREFIX:-tkb}$(printf '%03x' $((RANDOM % 4096)))
source tools/e2e/lib.sh
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM
die() {
  echo "window_connect: $*" >&2
  exit 1
}
value() {
  local answer
  answer=$(win "$@") || die "$1: $answer"
  jget ok <<<"$answer"
}

e2e_workdir
e2e_window_world || die "the world did not come up"
value start >/dev/null
value create_account >/dev/null
value confirm_saved >/dev/null
value location >/dev/null
for _ in $(seq 150); do [[ $(rpc status | jget result tokens_available) == 32 ]] && break; sleep 0.2; done

# One road, one figure in milliseconds.
window_ms() {
  local r
  r=$(value connect 30)
  [[ $(jget transport <<<"$r") == WireGuard ]] || die "the window connected over $(jget transport <<<"$r")"
  value disconnect >/dev/null
  echo "$(jget ms <<<"$r") $(jget connecting_ms <<<"$r")"
}
pipe_ms() {
  local r
  r=$(value pipe_connect e2e-1)
  [[ $(jget transport <<<"$r") == wg ]] || die "the pipe connected over $(jget transport <<<"$r")"
  value wait_kind unprotected 30 >/dev/null
  echo "$(jget ms <<<"$r") $(jget connecting_ms <<<"$r")"
}
settle() { sleep 0.5; }  # the page's sync after each new connection

value connect 30 >/dev/null && value disconnect >/dev/null && settle  # a first round, not counted
# Each figure: "<to connected> <to connecting>" in milliseconds.
w=()
p=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2)); then
    p+=("$(pipe_ms)"); settle; w+=("$(window_ms)"); settle
  else
    w+=("$(window_ms)"); settle; p+=("$(pipe_ms)"); settle
  fi
  printf 'round %d: window %s ms (connecting after %s), pipe %s ms (answered after %s)\n' "$((i + 1))" ${w[-1]} ${p[-1]}
done
$PY - "$per_group" "$(printf '%s\n' "${w[@]}")" "$(printf '%s\n' "${p[@]}")" <<'PY'
import statistics, sys
k = int(sys.argv[1])
w = [tuple(map(float, line.split())) for line in sys.argv[2].splitlines()]
p = [tuple(map(float, line.split())) for line in sys.argv[3].splitlines()]
def median(rows, i):
    return statistics.median(r[i] for r in rows)
groups = [(w[i:i + k], p[i:i + k]) for i in range(0, len(w), k)]
ratios = sorted(median(gp, 0) / median(gw, 0) for gw, gp in groups)
q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
mw, mp = median(w, 0), median(p, 0)
print(f"window: click to \"connected\" on the page, median {mw:.1f} ms ({min(r[0] for r in w):.1f}-"
      f"{max(r[0] for r in w):.1f}); click to \"connecting\" on the page, median {median(w, 1):.1f} ms")
print(f"pipe:   connect request to the \"connected\" notification, median {mp:.1f} ms ({min(r[0] for r in p):.1f}-"
      f"{max(r[0] for r in p):.1f}); request to its answer, median {median(p, 1):.1f} ms")
target = 0.8
ratio = statistics.median(ratios)
straddles = q[0] < target <= q[2]
print(f"ratio window_connect_vs_pipe = {ratio:.2f} (target >= {target:.2f}) wall time over WireGuard, pipe / window, "
      f"{len(w)} connects each, median of the ratios of {len(ratios)} groups of {k}: quartiles {q[0]:.2f}-{q[2]:.2f}"
      f"{', QUARTILES STRADDLE THE TARGET' if straddles else ''}")
PY
