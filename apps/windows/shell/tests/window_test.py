#!/usr/bin/python3
"""The real window of teskal_ui under Xvfb, driven through WebKitWebDriver, against the real service under
the service manager stand-in; and the program's start-up paths (relaunch, refusal, exit codes).

usage: window_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR
Runs inside a private D-Bus session (dbus-run-session), as root (the pipe stand-in serves only as root).
Prints one line per check and ends with "suite window: N passed, N failed".
"""

import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

BUILD, SOURCE, OUTPUT = sys.argv[1], sys.argv[2], sys.argv[3]
UI_DIR = os.path.join(BUILD, "apps", "windows")
UI = os.path.join(UI_DIR, "teskal_ui")
UI_TEST = os.path.join(UI_DIR, "teskal_ui_test")
SERVICE = os.path.join(BUILD, "service", "teskal_service")
SCM = os.path.join(BUILD, "platform", "scm", "teskal-scm")
REFUSAL = "TESKAL: refusing to start with WebView2 override variables set\n"

results = {"passed": 0, "failed": 0}
cleanups = []
# The name each check line starts with (another suite that borrows these helpers sets its own).
SUITE = "window"


def check(name, fn):
    try:
        detail = fn()
        ok = detail is None or detail is True
    except Exception:  # a check that raises has failed; say where
        ok, detail = False, traceback.format_exc(limit=3)
    results["passed" if ok else "failed"] += 1
    print(f"{SUITE} {name}: {'ok' if ok else 'FAILED'}")
    if not ok and detail not in (None, False):
        print("  " + str(detail).replace("\n", "\n  "))
    sys.stdout.flush()
    return ok


def eventually(pred, limit=15.0, step=0.05):
    end = time.time() + limit
    while time.time() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    os.chmod(d, 0o700)
    cleanups.append(lambda: shutil.rmtree(d, ignore_errors=True))
    return d


def processes_with(tag):
    """Ids of processes whose environment carries TESKAL_TEST_TAG=tag."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"TESKAL_TEST_TAG={tag}".encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def programs_with(tag, binary):
    """The processes of `binary` (not WebKit's helper processes, which inherit the tag) carrying the tag."""
    out = []
    for pid in processes_with(tag):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(binary):
                out.append(pid)
        except OSError:
            pass
    return out


def kill_all(tag):
    for pid in processes_with(tag):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


# ---- Display, notifications, service -------------------------------------------------------------------


def start_xvfb():
    r, w = os.pipe()
    # No reset when the last client leaves: a client that connects while the server resets can wait forever.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    cleanups.append(lambda: (xvfb.terminate(), xvfb.wait()))
    return ":" + number.decode().strip()


def start_notification_daemon(log):
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return None
    daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cleanups.append(lambda: (daemon.terminate(), daemon.wait()))
    eventually(lambda: os.path.exists(log), 10)
    return daemon


class Service:
    """The real service, installed and started under the service manager stand-in of a private root."""

    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ, TESKAL_PLATFORM_ROOT=os.path.join(root, "platform"))
        os.makedirs(os.path.join(root, "platform", "session"), mode=0o700)
        os.chmod(root, 0o711)
        os.chmod(os.path.join(root, "platform"), 0o711)
        sessions = os.path.join(root, "platform", "session", "sessions.json")
        with open(sessions, "w") as f:
            json.dump({"console_session": 1, "logons": [{"session": 1, "uids": [os.geteuid()]}], "processes": []}, f)
        os.chmod(sessions, 0o600)
        self.scm = subprocess.Popen([SCM, "serve"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cleanups.append(self.stop)
        install = os.path.join(root, "install")
        os.makedirs(install)
        shutil.copy(SERVICE, os.path.join(install, "teskal-service"))
        with open(os.path.join(install, "service.json"), "w") as f:
            json.dump({"ui_install_dir": UI_DIR, "dev_allow_unsigned": True}, f)
        time.sleep(0.2)
        subprocess.run([os.path.join(install, "teskal-service"), "install"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run([SCM, "start", "TESKALService"], env=self.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)

    def ready(self):
        probe = subprocess.run([UI_TEST, "--probe", "status"], env=self.env, capture_output=True, timeout=30)
        return probe.returncode == 0

    def stop(self):
        subprocess.run([SCM, "stop", "TESKALService"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        self.scm.terminate()
        self.scm.wait()


# ---- WebDriver ------------------------------------------------------------------------------------------


class Driver:
    def __init__(self, env, log=None):
        """`log`: a file for the standard error of the driver and of the program it starts."""
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=log or subprocess.DEVNULL)
        cleanups.append(lambda: (self.proc.terminate(), self.proc.wait()))
        self.base = f"http://127.0.0.1:{self.port}"
        eventually(lambda: self._ready(), 10)
        self.session = None

    def _ready(self):
        try:
            self.call("GET", "/status")
            return True
        except OSError:
            return False

    def call(self, method, path, body=None, timeout=90):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read())["value"]
            raise RuntimeError(f"{method} {path}: {value.get('error')}: {value.get('message')}")

    def start(self, binary, timeout=90):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "teskal-ui",
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps, timeout)["sessionId"]

    def s(self, method, path="", body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def screenshot(self):
        """The window as PNG bytes. WebKit's screenshot waits for the page's next paint, and a page painted in
        software paints nothing while it is idle: until the picture is taken, a change that leaves no trace
        (a transparent outline on and off) makes it paint."""
        try:
            self.js("window.__shotTick = setInterval(() => { const s = document.documentElement.style;"
                    " s.outline = s.outline ? '' : '1px solid transparent'; }, 50)")
        except RuntimeError:
            pass  # no page to run it in: the picture is taken as it is
        try:
            return base64.b64decode(self.s("GET", "/screenshot"))
        finally:
            try:
                self.js("clearInterval(window.__shotTick); document.documentElement.style.outline = ''")
            except RuntimeError:
                pass

    def invoke(self, cmd, args=None):
        return self.js_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESKAL_BRIDGE__.invoke(arguments[0], arguments[1])"
            ".then(r => done({ok: true, value: r}), e => done({ok: false, error: e}));", cmd, args or {})


# ---- The checks -----------------------------------------------------------------------------------------


def expected_policy():
    with open(os.path.join(SOURCE, "apps", "windows", "app_context.json")) as f:
        csp = json.load(f)["security"]["csp"]
    dist = os.path.join(SOURCE, "apps", "windows", "web", "dist", "index.html")
    page = dist if os.path.exists(dist) else os.path.join(SOURCE, "apps", "windows", "shell", "placeholder", "index.html")
    with open(page, "rb") as f:
        html = f.read()
    hashes = []
    for m in re.finditer(rb"<script(?=[\s>/])([^>]*)>(.*?)</script", html, re.I | re.S):
        if not re.search(rb"(^|\s)src(\s*=|\s|$)", m.group(1), re.I):
            hashes.append("'sha256-" + base64.b64encode(hashlib.sha256(m.group(2)).digest()).decode() + "'")
    parts = []
    for name, sources in csp.items():
        parts.append(" ".join([name] + sources + (hashes if name == "script-src" else [])))
    return "; ".join(parts)


class Recorder(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Recorder.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<p>outside</p>")

    def log_message(self, *args):
        pass


def silent_bus(folder):
    """The address of a session bus that takes connections and reads them, but never answers."""
    path = os.path.join(folder, "silent-bus")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)

    def drain(conn):
        with conn:
            while conn.recv(4096):
                pass

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=drain, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    cleanups.append(listener.close)
    return "unix:path=" + path


def hidden_then_shown_by_a_second_start(driver, env):
    """Hides the window from its page, then starts the program a second time: the first shows its window."""
    hidden = driver.invoke("window_hide")
    if not hidden["ok"] or not eventually(lambda: driver.js("return document.visibilityState") == "hidden", 10):
        return f"not hidden: {hidden}"
    second = subprocess.run([UI_TEST, "x"], env=env, capture_output=True, timeout=30)
    if second.returncode != 0:
        return f"second start: {second.returncode} {second.stderr!r}"
    if not eventually(lambda: driver.js("return document.visibilityState") == "visible", 10):
        return "the window was not shown again"
    return None


def main():
    display = start_xvfb()
    os.makedirs(OUTPUT, exist_ok=True)
    notify_log = os.path.join(private_dir("tk-notify-"), "notifications.log")
    start_notification_daemon(notify_log)

    outside = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=outside.serve_forever, daemon=True).start()
    cleanups.append(outside.shutdown)
    outside_url = f"http://127.0.0.1:{outside.server_address[1]}"

    def ui_env(tag, **extra):
        env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=private_dir("tk-run-"),
                   XDG_DATA_HOME=private_dir("tk-data-"), XDG_CACHE_HOME=private_dir("tk-cache-"),
                   TESKAL_TEST_TAG=tag)
        env.update(extra)
        return env

    # -- start-up paths --

    def relaunch():
        tag = "relaunch"
        env = ui_env(tag, WEBVIEW2_USER_DATA_FOLDER="x", webview2_additional_browser_arguments="--y",
                     WEBKIT_INSPECTOR_SERVER="127.0.0.1:9", KEEP_ME="1")
        # The copy keeps the standard handles: wait for the first process itself, not for its output's end.
        with tempfile.TemporaryFile() as err:
            first = subprocess.Popen([UI, "a", "b c"], env=env, stdout=subprocess.DEVNULL, stderr=err)
            code = first.wait(timeout=30)
            err.seek(0)
            message = err.read()
        if code != 0 or message:
            return f"first process: {code} {message!r}"
        pids = eventually(lambda: programs_with(tag, UI), 10)
        try:
            if len(pids) != 1:
                return f"relaunched copies: {pids}"
            pid = pids[0]
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            with open(f"/proc/{pid}/environ", "rb") as f:
                child_env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)
            if argv[1:] != [b"a", b"b c"] or os.path.realpath(argv[0].decode()) != os.path.realpath(UI):
                return f"arguments {argv}"
            gone = [k for k in ("WEBVIEW2_USER_DATA_FOLDER", "webview2_additional_browser_arguments",
                                "WEBKIT_INSPECTOR_SERVER") if k in child_env]
            if gone or child_env.get("TESKAL_UI_ENV_SANITIZED") != "1" or child_env.get("KEEP_ME") != "1":
                return f"environment: left {gone}, marker {child_env.get('TESKAL_UI_ENV_SANITIZED')!r}"
            expected = {k: v for k, v in env.items() if not k.upper().startswith("WEBVIEW2_") and
                        k != "WEBKIT_INSPECTOR_SERVER"}
            expected["TESKAL_UI_ENV_SANITIZED"] = "1"
            if child_env != expected:
                return f"environment differs: {set(child_env.items()) ^ set(expected.items())}"
        finally:
            kill_all(tag)

    def refusal():
        env = ui_env("refusal", WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="x", TESKAL_UI_ENV_SANITIZED="")
        r = subprocess.run([UI], env=env, capture_output=True, timeout=30)
        kill_all("refusal")
        if (r.returncode, r.stderr.decode()) != (1, REFUSAL):
            return f"{r.returncode} {r.stderr!r}"

    def relaunch_not_startable():
        env = ui_env("nospawn", WEBVIEW2_USER_DATA_FOLDER="x", TESKAL_PLATFORM_FAULTS="CreateProcessW=5")
        r = subprocess.run([UI], env=env, capture_output=True, timeout=30)
        kill_all("nospawn")
        if (r.returncode, r.stderr) != (1, b""):
            return f"{r.returncode} {r.stderr!r}"

    def context_failure():
        r = subprocess.run([UI_TEST, "--fail-context"], env=ui_env("ctx"), capture_output=True, timeout=30)
        kill_all("ctx")
        line = r.stderr.decode()
        if r.returncode != 101 or not line.startswith("TESKAL: the generated application context failed") or \
                line.count("\n") != 1:
            return f"{r.returncode} {line!r}"

    def no_display():
        env = ui_env("nodisplay")
        env.pop("DISPLAY")
        env.pop("WAYLAND_DISPLAY", None)
        r = subprocess.run([UI], env=env, capture_output=True, timeout=30)
        if (r.returncode, r.stderr.decode()) != (1, "TESKAL UI failed to start: cannot open the display\n"):
            return f"{r.returncode} {r.stderr!r}"

    def shipped_program_refuses_automation():
        # Asked for automation, the shipped program ignores the flag: a driver's session never starts.
        tag = "noauto"
        driver = Driver(ui_env(tag))
        try:
            driver.start(UI, timeout=15)
            return "the shipped program accepted a WebDriver session"
        except (RuntimeError, OSError):
            return None
        finally:
            kill_all(tag)

    check("relaunch without the override variables", relaunch)
    check("refusal with the marker set", refusal)
    check("relaunch that cannot start exits 1", relaunch_not_startable)
    check("context failure exits 101", context_failure)
    check("no display exits 1", no_display)

    # -- the real window --

    service = Service(private_dir("tk-service-"))
    service_up = check("service runs under the service manager", lambda: eventually(service.ready, 60) or "no status")
    tag = "window"
    env = ui_env(tag, TESKAL_PLATFORM_ROOT=service.env["TESKAL_PLATFORM_ROOT"])
    driver = Driver(env)
    cleanups.append(lambda: kill_all(tag))
    started = check("driver session on the test build", lambda: driver.start(UI_TEST))
    if not started:
        return

    def page_from_asset_scheme():
        url = driver.s("GET", "/url")
        state = driver.js("return [typeof window.__TESKAL_BRIDGE__, typeof window.webkit, "
                          "document.documentElement.dataset.inline || null, innerWidth, innerHeight]")
        if url != "teskal://app/index.html" or state[0] != "object" or state[1] != "undefined" or state[3:] != [420, 780]:
            return f"{url} {state}"

    def policy_in_force():
        result = driver.js_async(
            "const done = arguments[arguments.length - 1]; const seen = [];"
            "document.addEventListener('securitypolicyviolation', e => seen.push([e.violatedDirective, e.originalPolicy]));"
            "const s = document.createElement('script'); s.textContent = 'window.__injected = 1';"
            "document.head.appendChild(s);"
            "const img = new Image(); img.src = arguments[0] + '/remote.png';"
            "const data = new Image(); data.src = 'data:image/svg+xml,' + encodeURIComponent("
            "  '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"/>');"
            "fetch('teskal://app/index.html').then(() => 'fetched', () => 'refused').then(f => setTimeout(() =>"
            "  done({injected: window.__injected === 1, data: data.complete && data.naturalWidth === 2, fetch: f, seen}),"
            "  500));", outside_url)
        policies = {p for _, p in result["seen"]}
        directives = sorted({d for d, _ in result["seen"]})
        want = expected_policy()
        if result["injected"] or not result["data"] or result["fetch"] != "refused" or Recorder.hits:
            return f"{result} hits {Recorder.hits}"
        if policies != {want} or directives != ["connect-src", "img-src", "script-src-elem"]:
            return f"policies {policies} (want {want!r}), directives {directives}"

    def status_from_service():
        r = driver.invoke("status")
        if not r["ok"] or r["value"].get("protocol_version") != 5 or r["value"].get("state") != "idle":
            return str(r)

    def event_from_watcher():
        driver.js("window.__events = []; window.__TESKAL_BRIDGE__.listen('teskal://status', s => window.__events.push(s));")
        changed = driver.invoke("set_kill_switch", {"killSwitch": "persistent"})
        if not changed["ok"] or changed["value"]["kill_switch"] != "persistent":
            return f"set_kill_switch: {changed}"
        got = eventually(lambda: driver.js(
            "return window.__events.filter(s => s.kill_switch === 'persistent').length"), 20)
        if not got:
            return f"events: {driver.js('return window.__events')}"
        driver.invoke("set_kill_switch", {"killSwitch": "while_connecting"})

    def clipboard_read_granted():
        r = driver.js_async(
            "const done = arguments[arguments.length - 1];"
            "navigator.clipboard.writeText('teskal-clip').then(() => navigator.clipboard.readText())"
            ".then(t => done(t), e => done('refused: ' + e.name));")
        if r != "teskal-clip":
            return str(r)

    def other_origin_cannot_call():
        frame = driver.js("const f = document.createElement('iframe'); f.setAttribute('sandbox', 'allow-scripts');"
                          "document.body.appendChild(f); return f;")
        driver.s("POST", "/frame", {"id": frame})
        try:
            seen = driver.js(
                "const r = {bridge: typeof window.__TESKAL_BRIDGE__, webkit: typeof window.webkit, origin: String(origin)};"
                "try { r.call = typeof parent.__TESKAL_BRIDGE__.invoke('quit_app'); } catch (e) { r.call = e.name; }"
                "try { parent.document.dispatchEvent(new CustomEvent('teskal-bridge:call',"
                "  {detail: JSON.stringify({id: 1, kind: 'invoke', cmd: 'quit_app', args: '{}'})})); r.event = 'sent'; }"
                "catch (e) { r.event = e.name; }"
                "return r;")
        finally:
            driver.s("POST", "/frame", {"id": None})
        want = {"bridge": "undefined", "webkit": "undefined", "origin": "null", "call": "SecurityError",
                "event": "SecurityError"}
        if seen != want:
            return str(seen)
        # Nothing of another origin loads into a frame: not a page from elsewhere, not a document given inline.
        before = len(Recorder.hits)
        driver.js("window.__framed = 0;"
                  "const a = document.createElement('iframe'); a.src = arguments[0] + '/framed'; document.body.appendChild(a);"
                  "const b = document.createElement('iframe'); b.srcdoc = '<script>parent.__framed = 1</' + 'script>';"
                  "document.body.appendChild(b);", outside_url)
        time.sleep(1.0)
        framed = driver.js("return window.__framed")
        if len(Recorder.hits) != before or framed != 0:
            return f"outside requests {Recorder.hits[before:]}, inline frame ran {framed}"
        if driver.invoke("status")["ok"] is not True:
            return "the program stopped answering"

    def navigation_refused():
        before = len(Recorder.hits)
        driver.js("location.href = arguments[0] + '/page';", outside_url)
        opened = driver.js("return window.open(arguments[0] + '/popup') === null", outside_url)
        time.sleep(1.0)
        url = driver.s("GET", "/url")
        handles = driver.s("GET", "/window/handles")
        if url != "teskal://app/index.html" or len(Recorder.hits) != before or not opened or len(handles) != 1:
            return f"url {url}, outside requests {Recorder.hits[before:]}, popup refused {opened}, windows {handles}"

    def minimum_size():
        driver.s("POST", "/window/rect", {"width": 200, "height": 200})
        size = eventually(lambda: driver.js("return [innerWidth, innerHeight]"), 5)
        driver.s("POST", "/window/rect", {"width": 420, "height": 780})
        if size[0] < 380 or size[1] < 620:
            return f"shrunk to {size}"

    def screenshot():
        png = driver.screenshot()
        path = os.path.join(OUTPUT, "teskal_ui_window.png")
        with open(path, "wb") as f:
            f.write(png)
        print(f"  screenshot: {path}")
        if not png.startswith(b"\x89PNG"):
            return "not a PNG"

    def second_start_shows_window():
        return hidden_then_shown_by_a_second_start(driver, env)

    def silent_connections_hold_nothing():
        # Processes of the user that connect to the instance socket and say nothing: the window answers the
        # page as before, and a real second start still gets through. (Read on the window's thread, ten of
        # them held it for 20 s.)
        path = os.path.join(env["XDG_RUNTIME_DIR"], "com.teskal.vpn.sock")
        silent = []
        try:
            for _ in range(10):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                silent.append(s)
            started = time.monotonic()
            r = driver.invoke("status")
            took = time.monotonic() - started
            second = subprocess.run([UI_TEST, "y"], env=env, capture_output=True, timeout=30)
        finally:
            for s in silent:
                s.close()
        # A loaded machine is slower, but nowhere near the seconds each silent connection held the window.
        if not r["ok"] or took > 5:
            return f"status after {took:.1f} s: {r}"
        if second.returncode != 0:
            return f"second start: {second.returncode} {second.stderr!r}"

    def tray_notification():
        if not os.path.exists(notify_log):
            return "no notification daemon"
        ok = eventually(lambda: "TESKAL is still running" in open(notify_log, errors="replace").read(), 10)
        return None if ok else open(notify_log, errors="replace").read()[-2000:]

    def quit_ends_program():
        ui_pids = programs_with(tag, UI_TEST)
        try:
            driver.invoke("quit_app")
        except (RuntimeError, OSError):
            pass  # the page may go before it answers
        def running(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().split()[2] != "Z"
            except OSError:  # gone, also between a look at its folder and the read
                return False

        if not ui_pids or not eventually(lambda: not any(running(p) for p in ui_pids), 10):
            return f"still running: {ui_pids}"

    check("page loads from the asset scheme", page_from_asset_scheme)
    check("content-security policy in force", policy_in_force)
    if service_up:
        check("invoke('status') reaches the service", status_from_service)
        check("event from the watcher thread arrives", event_from_watcher)
    check("screenshot saved", screenshot)
    check("clipboard read granted to the page", clipboard_read_granted)
    check("another origin cannot call the bridge", other_origin_cannot_call)
    check("navigation and new windows outside the scheme refused", navigation_refused)
    check("minimum size holds", minimum_size)
    check("second start exits 0 and shows the window", second_start_shows_window)
    check("silent connections to the instance socket hold nothing", silent_connections_hold_nothing)
    check("first hide notifies through the desktop", tray_notification)
    check("quit_app ends the program", quit_ends_program)
    check("the shipped program allows no automation", shipped_program_refuses_automation)

    # -- the window without a session bus: no tray, the rest as ever --

    def without_bus(tag, address):
        # A desktop's own environment: the accessibility bridge is left on.
        env = ui_env(tag, TESKAL_PLATFORM_ROOT=service.env["TESKAL_PLATFORM_ROOT"], DBUS_SESSION_BUS_ADDRESS=address)
        env.pop("NO_AT_BRIDGE")
        log_path = os.path.join(private_dir("tk-log-"), "stderr")

        def logged():
            with open(log_path, errors="replace") as f:
                return f.read()

        with open(log_path, "w") as log:
            driver = Driver(env, log)
        try:
            driver.start(UI_TEST)
            if not driver.screenshot().startswith(b"\x89PNG"):
                return "the window did not paint"
            r = driver.invoke("status")
            if not r["ok"] or r["value"].get("state") != "idle":
                return f"status: {r}"
            if not eventually(lambda: "TESKAL: the tray is not shown: " in logged(), 30):
                return f"no word on the tray: {logged()[-2000:]!r}"
            # Without a tray, a second start is the way back to a hidden window.
            return hidden_then_shown_by_a_second_start(driver, env)
        finally:
            kill_all(tag)

    if service_up:
        check("without a session bus the window works and a second start shows it",
              lambda: without_bus("nobus", "unix:path=" + os.path.join(private_dir("tk-nobus-"), "none")))
        check("a session bus that never answers holds no window",
              lambda: without_bus("silentbus", silent_bus(private_dir("tk-silent-"))))


if __name__ == "__main__":
    try:
        main()
    except Exception:
        traceback.print_exc()
        results["failed"] += 1
    finally:
        for c in reversed(cleanups):
            try:
                c()
            except Exception:
                pass
    print(f"suite window: {results['passed']} passed, {results['failed']} failed")
