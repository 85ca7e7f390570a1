#!/usr/bin/env bash
# The window's memory (root; bench/run runs it when run as root). In the demo's world without the relays
# (release build): the service under the service manager, the local account service with a signed directory
# of 500 relays, the desktop program's window on a virtual display, driven through WebKitWebDriver by the
# window road. A user creates an account; the window syncs the directory and then idles on the home screen.
#
# Figures:
# - all of the program's processes (the program and its WebKit processes) idle on the home screen of a
#   logged-in user with the directory synced, and again after opening the locations list and coming back: the
#   sum of their PSS (a page shared with other processes split between them), and the pages they use, each
#   counted once (what PSS comes to where no other program maps the same libraries; on a machine where others
#   run WebKit programs too, PSS comes out lower and moves with what they run);
# - beside them the same of a bare WebKitGTK window with WebKit's default settings, holding the same page with
#   the same answers to its start-up commands (bench/window_bare_page.cpp), driven by the same road;
# - the program's own heap (the anonymous memory of its process) after 1,000 status notifications and after 100
#   opens of the locations list, each twice, beside its heap before them: a leak shows as growth in both rounds.
# Both windows run under the driver (the bare one could not be driven otherwise): its share is in both.
# Each round starts each program afresh, taking turns; a round's figure is the median of three samples
# taken a second apart after SETTLE seconds of idling. Memory does not depend on the machine's load.
# Ends with one line, on the pages in use (PSS moves with what other programs on the machine map):
#   ratio window_memory_bare_vs_ours = <bare / ours, idle on the home screen> (target >= 1.00) ...
#
#   bench/window_memory.sh [rounds, default 3]      SETTLE=<seconds, default 10>
set -u
cd "$(dirname "$0")/.."
rounds=${1:-3}
settle=${SETTLE:-10}
if [[ $(id -u) -ne 0 ]]; then
  echo "window_memory: needs root (network namespaces, the service's pipe)" >&2
  exit 1
fi
scripts/deps.sh
scripts/build.sh release teskal_service teskal_pipe_client teskal-dirsign teskal_codesign teskal_wintun \
  teskal_ipconfig teskal_netsh teskal-scm teskal_ui_test window_bare_page >/dev/null || exit 1
B=$PWD/build/release
E2E=${BENCH_PREFIX:-tkm}$(printf '%03x' $((RANDOM % 4096)))
E2E_SERVICE_BIN=$B/service/teskal_service  # no MASQUE relay here: the shipped service
source tools/e2e/lib.sh
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM
die() {
  echo "window_memory: $*" >&2
  exit 1
}
value() {
  local answer
  answer=$(win "$@") || die "$1: $answer"
  jget ok <<<"$answer"
}

# The signed directory: 500 relays in 40 countries, each with a WireGuard endpoint.
directory_of_500() {
  e2e_directory_key
  $PY "$SRC/service/directory/tests/independent_issuer.py" keygen "$W/issuer.pem" >"$W/issuer.spki" || return 1
  $PY - "$W/directory.desc.json" "$(cat "$W/issuer.spki")" "$(wg genkey | wg pubkey)" <<'PY' || return 1
import json, sys
codes = ["ad", "ae", "al", "at", "au", "be", "bg", "br", "ca", "ch", "cl", "cz", "de", "dk", "ee", "es", "fi", "fr",
         "gb", "gr", "hk", "hr", "hu", "ie", "il", "in", "is", "it", "jp", "lt", "lu", "lv", "mx", "nl", "no", "nz",
         "pl", "pt", "ro", "se"]
relays = []
for i in range(500):
    c = codes[i % len(codes)]
    relays.append({"id": f"{c}-{i:03d}", "country": c, "city": f"city {i // len(codes) % 6}",
                   "hosting": "dedicated_ram_only", "weight": 100,
                   "endpoints": [{"transport": "wg", "host": f"198.18.{i // 250}.{i % 250 + 1}", "port": 51820,
                                  "wg_public_key": sys.argv[3]}]})
json.dump({"serial": 1, "expires_in": 86400, "relays": relays,
           "issuer_keys": [{"public_key": sys.argv[2], "not_after_in": 86400, "class": "standard"}]},
          open(sys.argv[1], "w"))
PY
  "$B/tools/dirsign/teskal-dirsign" sign "$W/dir.seed" "$W/directory.desc.json" --out "$W/envelope.json" >/dev/null
}

# memory PID: one line "name pss_kb anonymous_kb" for the process and each of its descendants (WebKit's), then
# "[pages] <kB> 0": the physical pages these processes map, each counted once. PSS splits a page shared with
# any other process on the machine (another WebKit program, on a machine shared with others); the pages in
# use do not, so they are the figure to compare while other programs run.
memory() {
  $PY - "$1" <<'PY'
import os, struct, sys
root = int(sys.argv[1])
children = {}
for p in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{p}/stat") as f:
            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(p))
    except (OSError, ValueError, IndexError):
        pass

def frames(pid):
    """The physical frames of the process's resident pages (its page map, read where the maps say pages are)."""
    out = set()
    with open(f"/proc/{pid}/smaps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        span = None
        for line in maps:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                lo, hi = (int(x, 16) for x in head.split("-"))
                span = (lo // 4096, hi // 4096)
            elif line.startswith("Rss:") and int(line.split()[1]) > 0:
                for first in range(span[0], span[1], 1 << 16):
                    count = min(1 << 16, span[1] - first)
                    for (entry,) in struct.iter_unpack("<Q", os.pread(pagemap.fileno(), count * 8, first * 8)):
                        if entry >> 63:
                            out.add(entry & ((1 << 55) - 1))
    return out

todo, pages = [root], set()
while todo:
    pid = todo.pop()
    todo += children.get(pid, [])
    try:
        fields = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k, _, v = line.partition(":")
                if v.strip().endswith("kB"):
                    fields[k] = int(v.split()[0])
        name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        pages |= frames(pid)
    except OSError:
        continue
    print(name, fields.get("Pss", 0), fields.get("Anonymous", 0))
print("[pages]", len(pages) * 4, 0)
PY
}

# sample LABEL: after the settling time, three samples a second apart of the running program; appends
# "LABEL sample name pss_kb anonymous_kb" per process and sample to $W/memory.txt.
sample() {
  sleep "$settle"
  for i in 1 2 3; do
    memory "$ui_pid" | sed "s/^/$1 $i /" >>"$W/memory.txt"
    sleep 1
  done
}

# storm N: N status notifications: the kill switch set off and back, each change awaited on a subscribed pipe
# session, so that each is sent on its own.
storm() {
  local i mode line
  coproc STORM { exec ip netns exec "$C" "$W/ui/teskal_pipe_client" --uid "$UI_UID" relay; }
  printf '{"jsonrpc":"2.0","id":0,"method":"subscribe"}\n' >&"${STORM[1]}"
  for ((i = 1; i <= $1; i++)); do
    mode=off
    ((i % 2)) || mode=while_connecting
    printf '{"jsonrpc":"2.0","id":%d,"method":"set_kill_switch","params":{"kill_switch":"%s"}}\n' "$i" "$mode" >&"${STORM[1]}"
    while IFS= read -r -t 20 line <&"${STORM[0]}"; do
      [[ $line == *status_changed* && $line == *"\"kill_switch\":\"$mode\""* ]] && break
    done || die "no status notification for kill switch $mode"
  done
  { kill "$STORM_PID" && wait "$STORM_PID"; } 2>/dev/null
  [[ $(rpc status | jget result kill_switch) == "$mode" ]] || die "the service did not take the kill switch"
  if [[ $mode != while_connecting ]]; then rpc set_kill_switch '{"kill_switch":"while_connecting"}' >/dev/null; fi
}

# heap: the program's own anonymous memory, in kB, after the settling time.
heap() {
  sleep "$settle"
  memory "$ui_pid" | awk -v n="$(basename "$ui")" '$1 == n {print $3; exit}'
}

# home: a started window has synced the directory (and the service holds tokens) and shows the home screen.
home() {
  value location >/dev/null
  for _ in $(seq 150); do [[ $(rpc status | jget result tokens_available) == 32 ]] && return 0; sleep 0.2; done
  die "the service holds no tokens after the sync"
}

e2e_workdir
export TESKAL_BARE_ANSWERS=$W/tmp/answers.json  # read by the bare window (it runs as the console user)
e2e_network && e2e_directory_key && e2e_install && e2e_install_window || die "install failed"
cp "$B/bench/window_bare_page" "$W/ui/" || die "no bare window program"
ui=$W/ui/teskal_ui_test
bare=$W/ui/window_bare_page
e2e_start_managed_service || die "the service did not start"
directory_of_500 || die "cannot sign a directory"
e2e_start_account_service || die "the account service did not start"
e2e_start_display && e2e_start_window || die "the display did not start"
echo "== world: the service, the account service with a signed directory of 500 relays, a virtual display ($(basename "$B") build)"

# The first window: a new account, the heap under notifications and the locations list, and the answers the
# bare window is given. Not counted in the rounds: it started without an account.
ui_pid=$(value start)
value create_account >/dev/null
value confirm_saved >/dev/null
home
value locations 10 >/dev/null
storm 100
h0=$(heap)
storm 1000
h1=$(heap)
storm 1000
h2=$(heap)
rows=$(value locations 100)
h3=$(heap)
value locations 100 >/dev/null
h4=$(heap)
relays=$(value answers "$TESKAL_BARE_ANSWERS")
((relays == 500)) || die "the window synced $relays relays, not 500"
value quit >/dev/null

# Rounds: each program started afresh, taking turns.
for ((r = 1; r <= rounds; r++)); do
  for who in ours bare; do
    ((r % 2)) || who=$([[ $who == ours ]] && echo bare || echo ours)
    if [[ $who == ours ]]; then ui_pid=$(value start); else ui_pid=$(value start "$bare"); fi
    home
    sample "$r $who idle"
    value locations >/dev/null
    sample "$r $who list"
    if [[ $who == ours ]]; then value quit >/dev/null; else value end >/dev/null; fi
  done
  echo "round $r done"
done

$PY - "$W/memory.txt" "$h0" "$h1" "$h2" "$h3" "$h4" "$rows" "$(basename "$ui")" <<'PY'
import collections, statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
h0, h1, h2, h3, h4 = (int(x) / 1024 for x in sys.argv[2:7])
listed, program = sys.argv[7], sys.argv[8]
mb = lambda kb: kb / 1024
med = statistics.median

def rounds(who, moment):
    """Per round: (PSS of all processes, pages in use, {process name: (count, PSS)}), medians of its samples."""
    out = []
    for r in sorted({int(x[0]) for x in rows}):
        samples = collections.defaultdict(list)
        for x in rows:
            if int(x[0]) == r and x[1] == who and x[2] == moment:
                samples[x[3]].append((x[4], int(x[5])))
        if not samples:
            continue
        totals = [sum(v for n, v in s if n != "[pages]") for s in samples.values()]
        pages = [sum(v for n, v in s if n == "[pages]") for s in samples.values()]
        names = {n for s in samples.values() for n, _ in s if n != "[pages]"}
        parts = {n: (max(sum(1 for m, _ in s if m == n) for s in samples.values()),
                     med(sum(v for m, v in s if m == n) for s in samples.values())) for n in names}
        out.append((med(totals), med(pages), parts))
    return out

def line(label, fs):
    parts = collections.defaultdict(list)
    count = {}
    for _, _, p in fs:
        for n, (k, v) in p.items():
            parts[n].append(v)
            count[n] = max(count.get(n, 0), k)
    shown = ", ".join(f"{n}{f' x{count[n]}' if count[n] > 1 else ''} {mb(med(v)):.0f}"
                      for n, v in sorted(parts.items(), key=lambda kv: -max(kv[1])))
    return (f"{label}: PSS {mb(med(t for t, _, _ in fs)):.0f} MB ({shown}); pages in use "
            f"{mb(med(g for _, g, _ in fs)):.0f} MB; rounds {', '.join(f'{mb(t):.0f}/{mb(g):.0f}' for t, g, _ in fs)}")

f = {(w, m): rounds(w, m) for w in ("ours", "bare") for m in ("idle", "list")}
print(line("window memory, ours, idle on the home screen", f["ours", "idle"]))
print(line("window memory, ours, after the locations list", f["ours", "list"]))
print(line("window memory, bare WebKitGTK window, idle on the home screen", f["bare", "idle"]))
print(line("window memory, bare WebKitGTK window, after the locations list", f["bare", "list"]))
# Memory a process takes once (its threads' allocator arenas filling) shows in the first round only; a leak
# grows again in the second.
print(f"heap of {program}: {h0:.1f} MB before; after 1,000 status notifications {h1:.1f} MB ({h1 - h0:+.1f}), "
      f"after 1,000 more {h2:.1f} MB ({h2 - h1:+.1f}); after 100 opens of the locations list of {listed} rows "
      f"{h3:.1f} MB ({h3 - h2:+.1f}), after 100 more {h4:.1f} MB ({h4 - h3:+.1f})")
# The ratio is of the pages in use: on a quiet machine the same as PSS, and not moved by other programs.
ours = [g for _, g, _ in f["ours", "idle"]]
bare = [g for _, g, _ in f["bare", "idle"]]
pairs = sorted(b / o for b, o in zip(bare, ours))
q = (len(pairs) - 1) // 4
ratio, target = med(pairs), 1.0
low, high = pairs[q], pairs[-1 - q]
print(f"ratio window_memory_bare_vs_ours = {ratio:.2f} (target >= {target:.2f}) memory of all processes (pages in "
      f"use, each counted once), idle on the home screen, bare / ours, median of the ratios of {len(pairs)} rounds, "
      f"quartiles {low:.2f}-{high:.2f}{', QUARTILES STRADDLE THE TARGET' if low < target <= high else ''}")
PY
