#!/usr/bin/python3
"""A user's road through the real window of teskal_ui, step by step, for the end-to-end suite, the demo and
the connect benchmark: a WebDriver session on the desktop program's test build, clicking what a user clicks
and waiting for what the page shows.

usage: window_road.py BUILD_DIR SOURCE_DIR OUTPUT_DIR UI_BINARY
Runs as the console user in the client host's namespace, on a private session bus with its own keyring
(tools/keyring/with_private_keyring.sh), with DISPLAY set; UI_BINARY is the installed, signed test build.
Reads one step a line from standard input and answers each with one JSON line, {"ok": value} or
{"error": text}. Screenshots go to OUTPUT_DIR. At the end of its input (or on TERM) it ends the program,
the driver and the notification daemon it started.

Steps:
  start [BINARY]         starts the program (or BINARY, another program the driver can start) through the
                         driver; waits for the page; answers its process id
  kind                   the page's display kind now (protected, connecting, unprotected, down, ...)
  wait_kind KIND [S]     waits until the page shows KIND (at most S seconds, default 30)
  mark                   forgets the kinds seen so far
  wait_kinds K1,K2 [S]   waits until the page has shown K1, then K2, ... since the last mark
  welcome                waits for the welcome screen of a logged-out user; answers its title
  create_account         presses "create": answers the account number the page shows (digits)
  confirm_saved          ticks "I saved it" and continues: the home screen of a logged-in user
  location               waits until the home screen names a location (after a sync); answers its label
  pick CITY              picks the location of CITY on the locations screen; answers the home screen's label
  locations [N]          opens the locations list and goes back home, N times (default 1); answers the rows listed
  answers FILE           writes the program's answers to the page's start-up commands (status, account_state,
                         sync) to FILE as one JSON object; answers the number of relays synced
  connect [S]            presses connect, waits for "connected": {ms: click to connected, transport,
                         connecting_ms: click to "connecting"}
  disconnect             presses disconnect, waits until the page shows no connection; answers its headline
  stop                   presses "stop and disconnect" (shown while the kill switch blocks), as disconnect
  error                  the page's error line, or null
  wait_error KEY [S]     waits until the error line shows the English text of KEY
  account_number         reads the account number on the account tab (eye button), then goes home
  notified KEY [S]       waits until a desktop notification titled with the English text of KEY was shown
  pipe_connect RELAY     connect on the pipe (no window): {ms: request to the "connected" notification, transport,
                         connecting_ms: request to its answer}; then disconnects
  screenshot NAME        saves OUTPUT_DIR/NAME.png; answers its path
  quit                   quits the program through the page's bridge and waits until it has ended
  end                    ends the driver's session (which closes the window) and waits until the program has ended
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import traceback

SOURCE = sys.argv[2]
OUTPUT = sys.argv[3]
UI = sys.argv[4]
# The window suite's driver and process helpers.
sys.path.insert(0, os.path.join(SOURCE, "apps", "windows", "shell", "tests"))
import window_test as w  # noqa: E402

TAG = f"road-{os.getpid()}"
ISOLATES = dict.fromkeys(map(ord, "\u2066\u2067\u2068\u2069"))

with open(os.path.join(SOURCE, "apps", "windows", "web", "src", "locales", "en.json")) as f:
    ENGLISH = json.load(f)


class StepError(Exception):
    pass


# Installed once per page: the display kinds the page shows (the "p-" class of its root), each with the time
# it appeared, and the time of each click, on the page's own clock.
RECORDER = """
if (!window.__road) {
  const road = window.__road = {kinds: [], clicks: [], mark: 0};
  const kindNow = () => {
    const app = document.querySelector('.app');
    const c = app ? [...app.classList].find((n) => n.startsWith('p-')) : null;
    return c ? c.slice(2) : null;
  };
  const note = () => {
    const k = kindNow();
    const last = road.kinds[road.kinds.length - 1];
    if (k && (!last || last[1] !== k)) road.kinds.push([performance.now(), k]);
  };
  new MutationObserver(note).observe(document.documentElement,
    {subtree: true, childList: true, attributes: true, attributeFilter: ['class']});
  document.addEventListener('click', () => road.clicks.push(performance.now()), true);
  note();
}
"""

# Resolves with the predicate's first truthy value, tested at once and after every change of the page, or
# with null after the limit.
# (The predicate is written into the script: the page's policy allows no evaluation of strings.)
WAIT = """
const [limit, done] = [arguments[0], arguments[arguments.length - 1]];
const predicate = () => { PREDICATE };
let observer = null, timer = null, finished = false;
const finish = (v) => {
  if (finished) return;
  finished = true;
  if (observer) observer.disconnect();
  clearTimeout(timer);
  done(v);
};
const test = () => { try { const v = predicate(); if (v) finish(v); } catch (e) { /* not there yet */ } };
observer = new MutationObserver(test);
observer.observe(document.documentElement, {subtree: true, childList: true, attributes: true, characterData: true});
timer = setTimeout(() => finish(null), limit);
test();
"""


def kind_test(kinds):
    return ("const a = document.querySelector('.app');"
            f"return a && {json.dumps(kinds)}.some((k) => a.classList.contains('p-' + k));")


class Road:
    def __init__(self):
        env = dict(os.environ, TESKAL_TEST_TAG=TAG)
        self.driver = w.Driver(env)
        self.ui_pid = None
        self.binaries = {UI}
        self.notify_log = os.path.join(w.private_dir("tk-notify-"), "notifications.log")
        w.start_notification_daemon(self.notify_log)

    # -- page helpers --

    def js(self, script, *args):
        return self.driver.js(script, *args)

    def wait(self, predicate, seconds):
        return self.driver.js_async(WAIT.replace("PREDICATE", predicate), int(seconds * 1000))

    def element(self, css, seconds=30):
        found = self.wait(f"return document.querySelector({json.dumps(css)})", seconds)
        if not found:
            raise StepError(f"nothing on the page matches {css} (kind {self.kind()}; "
                            f"error line {self.text('.error-line')!r})")
        return found

    def click(self, element):
        ref = next(iter(element.values()))
        self.driver.s("POST", f"/element/{ref}/click", {})

    def click_css(self, css):
        self.click(self.element(css))

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def kind(self):
        return self.js("return window.__road ? window.__road.kinds.slice(-1).map((k) => k[1])[0] ?? null : null")

    def wait_kinds_of(self, kinds, seconds, what):
        if not self.wait(kind_test(kinds), seconds):
            raise StepError(f"the page did not show {what} within {seconds} s (shows {self.kind()}; "
                            f"error line {self.text('.error-line')!r})")

    # -- steps --

    def start(self, binary=UI):
        self.binaries.add(binary)
        self.driver.start(binary)
        self.driver.s("POST", "/timeouts", {"script": 120000})
        if not self.wait("return document.querySelector('.app') !== null", 30):
            raise StepError("the page did not load")
        self.js(RECORDER)
        pids = w.eventually(lambda: w.programs_with(TAG, binary), 10)
        self.ui_pid = pids[0] if pids else None
        return self.ui_pid

    def wait_kind(self, kind, seconds="30"):
        self.wait_kinds_of([kind], float(seconds), kind)
        return kind

    def mark(self):
        self.js("window.__road.mark = window.__road.kinds.length")

    def wait_kinds(self, kinds, seconds="30"):
        want = kinds.split(",")
        seen = (f"const want = {json.dumps(want)}; const r = window.__road; let i = 0;"
                "for (const [, k] of r.kinds.slice(r.mark)) if (k === want[i]) i++;"
                "return i === want.length;")
        if not self.wait(seen, float(seconds)):
            raise StepError(f"kinds seen: {self.kinds_since_mark()}, wanted {want} in order")
        return self.kinds_since_mark()

    def kinds_since_mark(self):
        return self.js("const r = window.__road; return r.kinds.slice(r.mark).map((k) => k[1])")

    def welcome(self):
        title = self.wait("const h = document.querySelector('.screen.welcome h2'); return h && h.textContent", 30)
        if not title:
            raise StepError(f"no welcome screen (kind {self.kind()}; error line {self.text('.error-line')!r})")
        return title

    def create_account(self):
        self.click_css(".welcome-actions button.primary")
        number = self.wait("const n = document.querySelector('.reveal .number'); return n && n.textContent", 30)
        if not number:
            raise StepError(f"no number shown (error line {self.text('.error-line')!r})")
        return "".join(c for c in number if c.isdigit())

    def confirm_saved(self):
        self.click_css(".reveal input[type=checkbox]")
        self.click_css(".reveal button.primary")
        if not self.wait("return document.querySelector('.screen.home') !== null", 30):
            raise StepError(f"no home screen after the login (error line {self.text('.error-line')!r})")

    def location(self, seconds="30"):
        none = ENGLISH["relay.none"]
        label = self.wait("const l = document.querySelector('.location-card .location-label');"
                          f"return l && l.textContent !== {json.dumps(none)} && l.textContent", float(seconds))
        if not label:
            raise StepError(f"no location known (error line {self.text('.error-line')!r})")
        return label.translate(ISOLATES)

    def pick(self, city):
        self.click_css(".location-card")
        row = self.wait("return [...document.querySelectorAll('.screen.locations .country-list button.row')]"
                        f".find((b) => b.textContent.toUpperCase().includes({json.dumps(city.upper())}))", 10)
        if not row:
            raise StepError(f"no location of {city} listed")
        self.click(row)
        if not self.wait("return document.querySelector('.screen.home') !== null", 10):
            raise StepError("picking did not return to the home screen")
        return self.location()

    def locations(self, times="1"):
        rows = 0
        for _ in range(int(times)):
            self.click_css(".location-card")
            rows = self.wait("const n = document.querySelectorAll('.screen.locations .country-list .row').length;"
                             "return n > 0 && n", 10)
            if not rows:
                raise StepError("the locations list shows no location")
            self.click(self.js("return document.querySelectorAll('.tab-bar button.tab')[0]"))
            if not self.wait("return document.querySelector('.screen.home .location-card') !== null", 10):
                raise StepError("no way back to the home screen")
        return rows

    def answers(self, path):
        out = {}
        for command in ("status", "account_state", "sync"):
            r = self.driver.invoke(command)
            if not r.get("ok"):
                raise StepError(f"{command}: {r.get('error')}")
            out[command] = r["value"]
        with open(path, "w") as f:
            json.dump(out, f)
        return len((out["sync"].get("directory") or {}).get("relays") or [])

    def connect(self, seconds="30"):
        self.wait_kinds_of(["unprotected", "failed", "blocked"], 10, "a connect button")
        self.mark()
        self.click_css(".screen.home button.power")
        self.wait_kinds_of(["protected"], float(seconds), "connected")
        # From the click to the first sight of each kind after it.
        since = self.js("const r = window.__road; const click = r.clicks[r.clicks.length - 1]; const out = {};"
                        "for (const [t, k] of r.kinds.slice(r.mark)) if (t >= click && !(k in out)) out[k] = t - click;"
                        "return out")
        tag = self.text(".location-card .tag")
        ms = since.get("protected")
        connecting = since.get("connecting")
        return {"ms": round(ms, 1) if ms is not None else None, "transport": (tag or "").translate(ISOLATES),
                "connecting_ms": round(connecting, 1) if connecting is not None else None}

    def disconnect(self):
        self.wait_kinds_of(["protected"], 30, "connected")
        self.click_css(".screen.home button.power")
        self.wait_kinds_of(["unprotected", "blocked"], 30, "no connection")
        return self.text(".headline h2")

    def stop(self):
        self.wait_kinds_of(["blocking"], 30, "the kill switch's block")
        self.click_css(".screen.home.k-blocking button.secondary.wide")
        self.wait_kinds_of(["unprotected", "blocked"], 30, "no connection")
        return self.text(".headline h2")

    def error(self):
        return self.text(".error-line")

    def wait_error(self, key, seconds="30"):
        want = ENGLISH[key]
        if not self.wait(f"const e = document.querySelector('.error-line'); return e && e.textContent === {json.dumps(want)}",
                         float(seconds)):
            raise StepError(f"error line {self.error()!r}, wanted {want!r}")
        return want

    def account_number(self):
        tabs = self.js("return [...document.querySelectorAll('.tab-bar button.tab')]")
        self.click(tabs[3])
        if not self.wait("return document.querySelector('.number-card .icon-button') !== null", 10):
            raise StepError("no account number card")
        self.click_css(".number-card .icon-button")
        shown = self.wait("const n = document.querySelector('.number-card .number');"
                          "const d = n ? n.textContent.replace(/\\D/g, '') : ''; return d.length === 16 && d", 30)
        if not shown:
            raise StepError(f"the number was not revealed (error line {self.text('.error-line')!r})")
        self.click_css(".number-card .icon-button")
        self.click(self.js("return document.querySelectorAll('.tab-bar button.tab')[0]"))
        self.wait("return document.querySelector('.screen.home') !== null", 10)
        return shown

    def notified(self, key, seconds="20"):
        title = ENGLISH[key]

        def seen():
            try:
                with open(self.notify_log, errors="replace") as f:
                    return title in f.read()
            except OSError:
                return False

        if not w.eventually(seen, float(seconds)):
            raise StepError(f"no notification {title!r}")
        return title

    def pipe_connect(self, relay):
        client = subprocess.Popen([os.path.join(os.path.dirname(UI), "teskal_pipe_client"), "relay"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        # A service that never answers ends the client, and with it the wait for its lines.
        limit = threading.Timer(60, client.kill)
        limit.start()
        try:
            def send(message):
                client.stdin.write(json.dumps(dict(message, jsonrpc="2.0")) + "\n")
                client.stdin.flush()

            def until(test):
                for line in client.stdout:
                    try:
                        m = json.loads(line)
                    except ValueError:
                        continue
                    if test(m):
                        return m
                raise StepError("the pipe closed")

            def status_is(state):
                return lambda m: m.get("method") == "status_changed" and m["params"].get("state") == state

            send({"id": 0, "method": "subscribe"})
            until(lambda m: m.get("id") == 0)
            started = time.perf_counter()
            send({"id": 1, "method": "connect", "params": {"relay_id": relay}})
            until(lambda m: m.get("id") == 1)
            answered = time.perf_counter()
            connected = until(status_is("connected"))
            ms = (time.perf_counter() - started) * 1000
            send({"id": 2, "method": "disconnect"})
            until(status_is("idle"))
            return {"ms": round(ms, 1), "transport": connected["params"].get("transport"),
                    "connecting_ms": round((answered - started) * 1000, 1)}
        finally:
            limit.cancel()
            client.stdin.close()
            client.terminate()
            client.wait()

    def screenshot(self, name):
        path = os.path.join(OUTPUT, name + ".png")
        with open(path, "wb") as f:
            f.write(self.driver.screenshot())
        return path

    def quit(self):
        pid = self.ui_pid
        try:
            self.driver.invoke("quit_app")
        except (RuntimeError, OSError):
            pass  # the page may go before it answers
        gone = w.eventually(lambda: not running(pid), 15)
        try:
            self.driver.s("DELETE")
        except (RuntimeError, OSError):
            pass
        if not gone:
            raise StepError(f"the program {pid} still runs")
        self.ui_pid = None

    def end(self):
        pid = self.ui_pid
        try:
            self.driver.s("DELETE")
        except (RuntimeError, OSError):
            pass
        if not w.eventually(lambda: not running(pid), 15):
            raise StepError(f"the program {pid} still runs")
        self.ui_pid = None

    def close(self):
        for pid in [p for b in self.binaries for p in w.programs_with(TAG, b)]:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for c in reversed(w.cleanups):
            try:
                c()
            except Exception:
                pass


STEPS = {"start", "welcome", "kind", "wait_kind", "mark", "wait_kinds", "create_account", "confirm_saved", "location", "pick",
         "locations", "answers", "connect", "disconnect", "stop", "error", "wait_error", "account_number", "notified",
         "pipe_connect", "screenshot", "quit", "end"}


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, TypeError):
        return False


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    # Answers go out on a descriptor of their own: what the programs started here print goes to standard error.
    answers = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    road = Road()
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] not in STEPS:
                answer = {"error": f"no step {words[0]}"}
            else:
                try:
                    answer = {"ok": getattr(road, words[0])(*words[1:])}
                except StepError as e:
                    answer = {"error": str(e)}
                except Exception:
                    answer = {"error": traceback.format_exc(limit=4)}
            print(json.dumps(answer), file=answers, flush=True)
    finally:
        road.close()


if __name__ == "__main__":
    main()
