#!/usr/bin/python3
"""A local update host for tests: manifests and installers over real HTTPS, with scripted faults.

  update_host.py certs DIR
      A test CA and a server certificate for localhost, 127.0.0.1 and ::1 (DIR/ca.crt, DIR/server.crt,
      DIR/server.key), as the local account service makes them.

  update_host.py serve --cert C --key K [--listen ADDR] [--port P] [--control-port P] [--exit-on-eof]
      Serves the files put through the control interface on https://ADDR:PORT (TLS 1.3 only; 0 picks a
      port). The control interface listens on plain HTTP at 127.0.0.1. When both listen it prints one JSON
      line {"https": P, "control": P}. With --exit-on-eof it ends when standard input closes.

Control interface:
  PUT    /files/PATH       the body is served at GET /PATH with status 200
  DELETE /files/PATH       removes it (GET /PATH then answers 404)
  POST   /faults           a scripted answer for a path, used once unless "times" says otherwise (-1: always):
         {"path": "/windows/latest.json", "times": 1,
          "status": 204 or 500 ..., "body": text, "redirect": url (302 with Location),
          "delay": seconds before the head, "drip": bytes per 0.1 s for the body (a slow host),
          "oversize": bytes (that many filler bytes instead of the file), "close": true (no answer)}
  DELETE /faults
  GET    /requests         [{"method", "path", "accept", "user_agent"}] of the HTTPS side
  DELETE /requests
"""
import argparse
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

# The account service's test plumbing serves here too: its certificates, its TLS 1.3 listener and its plain
# control listener.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "account"))
from account_service import PlainServer, TlsServer, make_certs, tls_context  # noqa: E402

LOCK = threading.Lock()
FILES = {}
FAULTS = []
REQUESTS = []
MAX_CONTROL_BODY = 512 << 20


def take_fault(path):
    with LOCK:
        for rule in FAULTS:
            if rule.get("path") not in (None, path):
                continue
            if rule["times"] > 0:
                rule["times"] -= 1
                if rule["times"] == 0:
                    FAULTS.remove(rule)
            return dict(rule)
    return None


class HostHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "teskal-update-test"
    sys_version = ""

    def log_message(self, *args):
        pass

    def head(self, status, length, headers=None):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.close_connection = True

    def send_body(self, data, drip):
        if not drip:
            self.wfile.write(data)
            return
        for i in range(0, len(data), drip):
            self.wfile.write(data[i:i + drip])
            self.wfile.flush()
            time.sleep(0.1)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with LOCK:
            REQUESTS.append({"method": "GET", "path": self.path, "accept": self.headers.get("Accept"),
                             "user_agent": self.headers.get("User-Agent")})
            data = FILES.get(path)
        fault = take_fault(path) or {}
        if fault.get("delay"):
            time.sleep(fault["delay"])
        if fault.get("close"):
            self.close_connection = True
            return
        if fault.get("redirect"):
            return self.head(fault.get("status", 302), 0, {"Location": fault["redirect"]})
        if "status" in fault:
            body = fault.get("body", "").encode()
            self.head(fault["status"], len(body))
            return self.send_body(body, fault.get("drip"))
        if "body" in fault:
            data = fault["body"].encode()
        if fault.get("oversize"):
            data = b"\0" * int(fault["oversize"])
        if data is None:
            body = b'{"error":"not_found"}'
            self.head(404, len(body), {"Content-Type": "application/json"})
            return self.wfile.write(body)
        kind = "application/json" if path.endswith(".json") else "application/octet-stream"
        self.head(200, len(data), {"Content-Type": kind})
        self.send_body(data, fault.get("drip"))


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_CONTROL_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length else b""

    def handle_control(self, method):
        path = urllib.parse.urlsplit(self.path).path
        try:
            raw = self.body()
            with LOCK:
                if path.startswith("/files/") and method == "PUT":
                    FILES["/" + path[len("/files/"):]] = raw
                elif path.startswith("/files/") and method == "DELETE":
                    FILES.pop("/" + path[len("/files/"):], None)
                elif path == "/faults" and method == "POST":
                    rule = json.loads(raw)
                    rule.setdefault("times", 1)
                    FAULTS.append(rule)
                elif path == "/faults" and method == "DELETE":
                    FAULTS.clear()
                elif path == "/requests" and method == "GET":
                    return self.answer(200, REQUESTS)
                elif path == "/requests" and method == "DELETE":
                    REQUESTS.clear()
                else:
                    return self.answer(404, {"error": "no such control"})
        except (ValueError, TypeError, KeyError) as e:
            return self.answer(400, {"error": str(e)})
        self.answer(200, {})

    def do_GET(self):
        self.handle_control("GET")

    def do_PUT(self):
        self.handle_control("PUT")

    def do_POST(self):
        self.handle_control("POST")

    def do_DELETE(self):
        self.handle_control("DELETE")


def serve(args):
    https = TlsServer((args.listen, args.port), HostHandler, tls_context(args.cert, args.key))
    control = PlainServer(("127.0.0.1", args.control_port), ControlHandler)
    for srv in (https, control):
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"https": https.server_address[1], "control": control.server_address[1]}), flush=True)
    if args.exit_on_eof:
        sys.stdin.read()
    else:
        threading.Event().wait()


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="command", required=True)
    c = sub.add_parser("certs")
    c.add_argument("dir")
    s = sub.add_parser("serve")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--listen", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--control-port", type=int, default=0)
    s.add_argument("--exit-on-eof", action="store_true")
    args = ap.parse_args()
    if args.command == "certs":
        make_certs(args.dir, [])
    else:
        serve(args)


if __name__ == "__main__":
    main()
