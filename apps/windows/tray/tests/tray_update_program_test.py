#!/usr/bin/python3
"""The tray and the updater of the real teskal_ui under Xvfb, on a private D-Bus session with a stand-in for
the desktop's StatusNotifierWatcher, and against the local update host over HTTPS with its test CA.

usage: tray_update_program_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR
Runs inside a private D-Bus session (dbus-run-session). Prints one line per check and ends with
"suite tray: N passed, N failed".
"""

import base64
import json
import os
import stat
import subprocess
import sys
import threading
import traceback
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SOURCE = sys.argv[2]
# The window suite's display, driver and process helpers.
sys.path.insert(0, os.path.join(SOURCE, "apps", "windows", "shell", "tests"))
import window_test as w  # noqa: E402

UPDATE_HOST = os.path.join(SOURCE, "tools", "update_host", "update_host.py")
IDENTIFIER = "com.teskal.vpn"
w.SUITE = "tray"
check = w.check


def english(key):
    with open(os.path.join(SOURCE, "apps", "windows", "web", "src", "locales", "en.json")) as f:
        return json.load(f)[key]


# ---- A stand-in for the desktop's StatusNotifierWatcher -------------------------------------------------

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""


class Watcher:
    def __init__(self):
        self.items = []
        self.conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.conn.register_object("/StatusNotifierWatcher", node.interfaces[0], self.on_call, self.on_get, None)
        self.owned = threading.Event()
        Gio.bus_own_name_on_connection(self.conn, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: self.owned.set(), None)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        w.cleanups.append(self.loop.quit)
        self.owned.wait(10)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            # An item on a shared connection names its object path; the service is then the sender.
            self.items.append((sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem"))
        invocation.return_value(None)

    def on_get(self, conn, sender, path, iface, name):
        return {"IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name, GLib.Variant("as", []))

    def call(self, path, iface, method, args, reply):
        service = self.items[-1][0]
        return self.conn.call_sync(service, path, iface, method, args, GLib.VariantType(reply),
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def prop(self, name):
        return self.call(self.items[-1][1], "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def menu(self):
        """[(id, label or "-" for a separator)] of the exported menu."""
        _, (_, _, children) = self.call(self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                                        GLib.Variant("(iias)", (0, -1, ["label", "type"])), "(u(ia{sv}av))")
        return [(c[0], "-" if c[1].get("type") == "separator" else c[1].get("label", "")) for c in children]

    def click(self, item_id):
        self.call(self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), "()")


# ---- The local update host and a signed release ----------------------------------------------------------


class UpdateHost:
    def __init__(self, folder):
        subprocess.run(["/usr/bin/python3", UPDATE_HOST, "certs", folder], check=True, timeout=60)
        self.ca = os.path.join(folder, "ca.crt")
        self.proc = subprocess.Popen(["/usr/bin/python3", UPDATE_HOST, "serve", "--cert", os.path.join(folder, "server.crt"),
                                      "--key", os.path.join(folder, "server.key"), "--exit-on-eof"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        w.cleanups.append(lambda: (self.proc.stdin.close(), self.proc.wait()))
        ports = json.loads(self.proc.stdout.readline())
        self.https, self.control = ports["https"], ports["control"]

    def url(self, path):
        return f"https://localhost:{self.https}{path}"

    def put(self, path, data):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}/files{path}", data=data, method="PUT")
        urllib.request.urlopen(req, timeout=30).read()


def signed_release(folder, host, record):
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(folder, "key.pub"), "-s", os.path.join(folder, "key.sec")],
                   check=True, capture_output=True, timeout=30)
    installer = os.path.join(folder, "setup.exe")
    with open(installer, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}.tmp' && mv '{record}.tmp' '{record}'\n")
    subprocess.run(["minisign", "-S", "-s", os.path.join(folder, "key.sec"), "-m", installer, "-t", "version:0.1.3"],
                   check=True, capture_output=True, timeout=30)
    with open(installer, "rb") as f:
        host.put("/download/teskal_0.1.3_x64-setup.exe", f.read())
    with open(installer + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    manifest = {"version": "0.1.3", "notes": "", "pub_date": "2025-01-01T00:00:00Z",
                "platforms": {"windows-x86_64": {"signature": signature,
                                                 "url": host.url("/download/teskal_0.1.3_x64-setup.exe")}}}
    host.put("/windows/latest.json", json.dumps(manifest).encode())
    with open(os.path.join(folder, "key.pub"), "rb") as f:
        return base64.b64encode(f.read()).decode()


# ---- The checks ------------------------------------------------------------------------------------------


def main():
    display = w.start_xvfb()
    watcher = Watcher()

    def ui_env(tag, **extra):
        env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=w.private_dir("tk-run-"),
                   XDG_DATA_HOME=w.private_dir("tk-data-"), XDG_CACHE_HOME=w.private_dir("tk-cache-"),
                   TESKAL_TEST_TAG=tag)
        env.update(extra)
        return env

    # -- the tray of the running program --

    env = ui_env("tray")
    program = subprocess.Popen([w.UI], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w.cleanups.append(lambda: w.kill_all("tray"))
    if not check("the tray registers with the desktop's watcher",
                 lambda: None if w.eventually(lambda: watcher.items, 30) else "no registration"):
        return

    def menu_and_tooltip():
        labels = [label for _, label in watcher.menu()]
        want = [english("tray.open"), english("tray.connect"), "-", english("tray.quit")]
        title = watcher.prop("Title")
        if labels != want or title != english("tray.tooltip.disconnected") or watcher.prop("Status") != "Active":
            return f"menu {labels} (want {want}), title {title!r}"

    def icon_from_private_folder():
        icon = watcher.prop("IconName")
        folder = os.path.join(env["XDG_RUNTIME_DIR"], IDENTIFIER + ".tray-icons")
        mode = stat.S_IMODE(os.lstat(folder).st_mode)
        if os.path.dirname(icon) != folder or mode != 0o700 or not icon.endswith("-off-16.png"):
            return f"icon {icon}, folder mode {oct(mode)}"
        with open(icon, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n":
                return "not a PNG"

    def quit_ends_with_zero():
        quit_id = next(i for i, label in watcher.menu() if label == english("tray.quit"))
        try:
            watcher.click(quit_id)
        except GLib.Error as e:
            # The program may be gone before the menu's reply to the click goes out.
            if "NoReply" not in str(e):
                raise
        code = program.wait(timeout=20)
        if code != 0:
            return f"exit code {code}"

    check("menu and tooltip in the UI locale", menu_and_tooltip)
    check("icon file in the user's private folder", icon_from_private_folder)
    check("quit from the tray without a connection ends the program with 0", quit_ends_with_zero)

    # -- an update offered and installed through the bridge --

    folder = w.private_dir("tk-update-")
    host = UpdateHost(folder)
    record = os.path.join(folder, "installer-ran")
    pubkey = signed_release(folder, host, record)
    code_file = os.path.join(folder, "exit-code")
    # The driver starts this wrapper, which records how the program ended.
    wrapper = os.path.join(folder, "teskal_ui_test")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\n'{w.UI_TEST}' \"$@\"\necho $? > '{code_file}'\n")
    os.chmod(wrapper, 0o700)
    tag = "update"
    env = ui_env(tag, TESKAL_E2E_UPDATE_ENDPOINTS=host.url("/windows/latest.json") + "," + host.url("/windows/none.json"),
                 TESKAL_E2E_UPDATE_PUBKEY=pubkey, TESKAL_E2E_EXTRA_CA=host.ca)
    driver = w.Driver(env)
    w.cleanups.append(lambda: w.kill_all(tag))
    if not check("driver session on the test build", lambda: driver.start(wrapper)):
        return

    def offered():
        r = driver.invoke("update_check")
        if r != {"ok": True, "value": {"version": "0.1.3"}}:
            return str(r)

    def installed():
        try:
            driver.invoke("update_install")
        except (RuntimeError, OSError):
            pass  # the program ends while the call is open
        if not w.eventually(lambda: os.path.exists(record), 30):
            return "the installer did not run"
        with open(record) as f:
            args = f.read().splitlines()
        if args != ["/passive", "--", "--automation"]:
            return f"installer arguments {args}"
        if not w.eventually(lambda: os.path.exists(code_file), 30):
            return "the program did not end"
        with open(code_file) as f:
            code = f.read().strip()
        if code != "0":
            return f"exit code {code}"

    check("update_check offers the newer signed release", offered)
    check("update_install starts the installer with its arguments and the program exits 0", installed)


if __name__ == "__main__":
    try:
        main()
    except Exception:
        traceback.print_exc()
        w.results["failed"] += 1
    finally:
        for c in reversed(w.cleanups):
            try:
                c()
            except Exception:
                pass
    print(f"suite tray: {w.results['passed']} passed, {w.results['failed']} failed")
