#!/usr/bin/python3
"""A local account service for tests and the demo: the account API over real HTTPS, state in memory.

  account_service.py certs DIR [--host NAME]...
      A test CA and a server certificate for localhost, 127.0.0.1, ::1 and each --host (DIR/ca.crt,
      DIR/server.crt, DIR/server.key), and a second CA with its own server certificate (DIR/other-ca.crt,
      DIR/other.crt, DIR/other.key) for "unknown authority" cases.

  account_service.py serve --cert C --key K [options]
      Serves the account API on --listen (default 127.0.0.1) port --port (0 picks one), TLS 1.3 only. With
      --tls12-port a second listener offers TLS 1.2 only; with --foreign-cert/--foreign-key (and
      --foreign-port) a third one shows a certificate from another CA. A plain-HTTP control interface for tests
      listens on 127.0.0.1 --control-port. When everything listens it prints one JSON line with the ports
      ({"https": P, "control": P, "tls12": P, "foreign": P}) and, with --ready FILE, writes it there too.
      --directory FILE is the signed directory envelope it serves (read on every request).
      --issuer PEM[:CLASS] adds a token issuer key (PKCS#8 RSA, as independent_issuer.py keygen writes it);
      --new-issuer CLASS adds a fresh one (GET /state on the control port names its key id).
      --wg-net A.B.C (default 10.64.1) and --wg-dns ADDR (default 10.64.0.1) shape assigned interfaces.
      --exit-on-eof ends the program when standard input closes.

Control interface (JSON bodies; every path below is on the control port):
  GET  /state                 accounts, devices, e-mail state, subscriptions, sessions
  GET  /sent                  the verification codes "sent" so far: [{email, code, purpose, locale, account}]
  GET  /requests  DELETE /requests     the API requests seen (method, path, authorization, body)
  POST /faults    DELETE /faults       scripted answers, each used once unless "times" says otherwise:
       {"method": "GET", "path": "/v1/directory", "prefix": false, "times": 1,
        "delay": seconds before the head, "body_delay": seconds between head and body,
        "status": 500, "body": text or JSON, "headers": {...}, "redirect": url, "oversize": bytes,
        "close": true (drop the connection without an answer), "pass": true (answer normally after delay)}
  POST /settings              {"email_available", "stripe_available", "portal_available", "portal_flows",
                               "assign_interface", "token_quota", "code_ttl", "send_limit", "attempt_limit",
                               "new_account_entitlement"}
  POST /accounts              creates an account (optional account_number and account fields); gives it
  POST /accounts/NUMBER       changes account fields: device_slots, entitlement_expiry, subscription,
                              stripe_trial_days, external_subscriptions, account_body (the answer to
                              GET /v1/account instead of the account's own: a JSON value, or a text sent raw)
  POST /time                  {"advance": seconds}: moves this service's clock
  POST /checkout/ID/complete  the payment provider confirms a checkout: a Stripe subscription starts
  POST /issuers/KEY_ID        {"expired": true} makes the account service refuse that key with key_expired
  PUT  /directory             replaces the served envelope (raw body)
"""
import argparse
import base64
import binascii
import datetime
import hashlib
import ipaddress
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 1 << 20
LOCK = threading.RLock()
LOCALES = ("en", "zh-Hans", "zh-Hant", "es", "pt-BR", "ru", "ar", "hi", "ja", "fr")
PROVIDERS = ("apple", "google", "stripe", "telegram")


class ApiError(Exception):
    def __init__(self, status, code):
        super().__init__(code)
        self.status = status
        self.code = code


# ---------------------------------------------------------------------------------------------------------
# State


class State:
    def __init__(self, args):
        self.clock_offset = 0
        self.accounts = {}  # number -> account dict
        self.keys = {}  # standard base64 public key -> account number
        self.credentials = {}  # device credential -> (account number, public key)
        self.sent = []
        self.requests = []
        self.faults = []
        self.checkouts = {}
        self.portals = []
        self.recoveries = {}  # e-mail (lower case) -> pending recovery
        self.send_log = {}  # e-mail (lower case) or account -> [times]
        self.next_host = 2
        self.directory_file = args.directory
        self.directory_body = None
        self.issuers = {}  # key id -> {n, d, k, class, expired}
        self.wg_net = args.wg_net
        self.wg_dns = args.wg_dns
        self.settings = {
            "email_available": True,
            "stripe_available": True,
            "portal_available": True,
            "portal_flows": ["cancel", "update_payment"],
            "assign_interface": True,
            "token_quota": 1024,
            "code_ttl": 600,
            "send_limit": 3,
            "attempt_limit": 5,
            "new_account_entitlement": 7 * 86400,
        }
        for spec in args.issuer or []:
            path, _, token_class = spec.partition(":")
            self.add_issuer(path, token_class or "standard")
        for token_class in args.new_issuer or []:
            self.add_issuer(None, token_class)

    def now(self):
        return int(time.time()) + self.clock_offset

    def add_issuer(self, path, token_class):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import rsa

        if path is None:
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        else:
            with open(path, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), password=None)
        nums = key.private_numbers()
        n = nums.public_numbers.n
        pkcs1 = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
        spki = spki_pss(pkcs1)
        key_id = hashlib.sha256(spki).hexdigest()
        self.issuers[key_id] = {"n": n, "d": nums.d, "k": (n.bit_length() + 7) // 8, "class": token_class,
                                "expired": False, "spki": base64.b64encode(spki).decode()}

    def new_account(self, number=None, **fields):
        while number is None or number in self.accounts:
            number = str(secrets.randbelow(9 * 10**15) + 10**15)
        ent = self.settings["new_account_entitlement"]
        account = {
            "account_number": number,
            "device_slots": 5,
            "entitlement_expiry": self.now() + ent if ent else None,
            "subscription": None,
            "stripe_trial_days": None,
            "external_subscriptions": None,
            "account_body": None,
            "devices": [],
            "email": None,
            "pending_email": None,
            "tokens_issued": [],
        }
        account.update(fields)
        self.accounts[number] = account
        return account

    def assign_interface(self):
        host = self.next_host
        self.next_host += 1
        if not self.settings["assign_interface"]:
            return None
        v4 = ipaddress.IPv4Address(f"{self.wg_net}.0") + host
        # The IPv6 address carries the IPv4 one in its last 32 bits, as the service's address rules expect.
        v6 = ipaddress.IPv6Address(bytes.fromhex("fd000a17000000010000000000000000")[:12] + v4.packed)
        return {"addresses": [f"{v4}/32", f"{v6}/128"], "dns": [self.wg_dns]}

    def public(self):
        accounts = []
        for a in self.accounts.values():
            view = {k: v for k, v in a.items() if k not in ("pending_email", "tokens_issued")}
            view["pending_email"] = a["pending_email"]["email"] if a["pending_email"] else None
            view["tokens_issued"] = sum(n for _, n in a["tokens_issued"])
            accounts.append(view)
        return {"now": self.now(), "accounts": accounts, "checkouts": list(self.checkouts.values()),
                "portals": self.portals, "settings": self.settings,
                "issuers": {k: {"class": v["class"], "expired": v["expired"], "spki": v["spki"]}
                            for k, v in self.issuers.items()}}


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def spki_pss(pkcs1):
    # SubjectPublicKeyInfo with the id-RSASSA-PSS algorithm and no parameters: what the directory names.
    algorithm = bytes.fromhex("300b06092a864886f70d01010a")
    bits = b"\x03" + der_len(len(pkcs1) + 1) + b"\x00" + pkcs1
    return b"\x30" + der_len(len(algorithm) + len(bits)) + algorithm + bits


STATE = None


# ---------------------------------------------------------------------------------------------------------
# Request helpers


def b64_key(text):
    """A standard base64 WireGuard public key (32 bytes), or None."""
    if not isinstance(text, str) or len(text) != 44:
        return None
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return raw if len(raw) == 32 and base64.b64encode(raw).decode() == text else None


def device_id_to_key(device_id):
    if not re.fullmatch(r"[A-Za-z0-9_-]{43}", device_id):
        return None
    try:
        raw = base64.urlsafe_b64decode(device_id + "=")
    except (binascii.Error, ValueError):
        return None
    return base64.b64encode(raw).decode() if len(raw) == 32 else None


def valid_email(text):
    return isinstance(text, str) and 3 <= len(text) <= 254 and re.fullmatch(r"[^@\s]+@[^@\s]+\.[^@\s]+", text)


def json_body(raw):
    try:
        value = json.loads(raw.decode("utf-8")) if raw else None
    except (UnicodeDecodeError, ValueError):
        raise ApiError(400, "bad_request")
    if not isinstance(value, dict):
        raise ApiError(400, "bad_request")
    return value


def bearer(headers):
    value = headers.get("Authorization", "")
    return value[len("Bearer "):] if value.startswith("Bearer ") else None


def account_for(headers):
    number = bearer(headers)
    account = STATE.accounts.get(number) if number else None
    if account is None:
        raise ApiError(401, "unauthorized")
    return account


def send_allowed(key):
    now = STATE.now()
    times = [t for t in STATE.send_log.get(key, []) if t > now - 3600]
    if len(times) >= STATE.settings["send_limit"]:
        STATE.send_log[key] = times
        return False
    times.append(now)
    STATE.send_log[key] = times
    return True


def new_code():
    return f"{secrets.randbelow(10**6):06d}"


def check_code(pending, code):
    """Counts an attempt against a pending code; raises on a wrong, expired or exhausted one."""
    if pending is None:
        raise ApiError(400, "invalid_code")
    if pending["attempts"] >= STATE.settings["attempt_limit"]:
        raise ApiError(429, "rate_limited")
    pending["attempts"] += 1
    if pending["expires"] <= STATE.now() or not secrets.compare_digest(str(code), pending["code"]):
        raise ApiError(400, "invalid_code")


def email_locale(body):
    locale = body.get("locale")
    if locale is not None and locale not in LOCALES:
        raise ApiError(400, "bad_request")
    return locale


# ---------------------------------------------------------------------------------------------------------
# The account API


def api(method, path, headers, raw):
    """Returns (status, body) where body is a JSON value or None."""
    s = STATE
    if method == "POST" and path == "/v1/accounts":
        return 200, {"account_number": s.new_account()["account_number"]}

    if path == "/v1/directory" and method == "GET":
        if s.directory_body is not None:
            return 200, RawJson(s.directory_body)
        if not s.directory_file:
            raise ApiError(404, "not_found")
        with open(s.directory_file, "rb") as f:
            return 200, RawJson(f.read())

    if path == "/v1/devices" and method == "POST":
        account = account_for(headers)
        key = json_body(raw).get("wg_public_key")
        if b64_key(key) is None:
            raise ApiError(400, "invalid_wg_public_key")
        if key in s.keys:
            raise ApiError(409, "wg_public_key_registered")
        if len(account["devices"]) >= account["device_slots"]:
            raise ApiError(403, "device_slots_full")
        credential = secrets.token_urlsafe(32)
        device = {"wg_public_key": key, "wg_interface": s.assign_interface(), "device_credential": credential,
                  "created": s.now()}
        account["devices"].append(device)
        s.keys[key] = account["account_number"]
        s.credentials[credential] = (account["account_number"], key)
        return 200, {"device_credential": credential, "wg_interface": device["wg_interface"]}

    if path == "/v1/devices" and method == "GET":
        account = account_for(headers)
        return 200, {"devices": [{"wg_public_key": d["wg_public_key"], "wg_interface": d["wg_interface"]}
                                 for d in account["devices"]]}

    if path.startswith("/v1/devices/") and method == "DELETE":
        account = account_for(headers)
        key = device_id_to_key(path[len("/v1/devices/"):])
        device = next((d for d in account["devices"] if d["wg_public_key"] == key), None)
        if device is None:
            raise ApiError(404, "not_found")
        account["devices"].remove(device)
        del s.keys[key]
        del s.credentials[device["device_credential"]]
        return 204, None

    if path == "/v1/tokens" and method == "POST":
        cred = bearer(headers)
        if cred not in s.credentials:
            raise ApiError(401, "unauthorized")
        account = s.accounts[s.credentials[cred][0]]
        body = json_body(raw)
        expiry = account["entitlement_expiry"]
        if expiry is None or expiry <= s.now():
            raise ApiError(403, "entitlement_required")
        issuer = s.issuers.get(body.get("key_id"))
        if issuer is None:
            raise ApiError(400, "unknown_key_id")
        if issuer["expired"]:
            raise ApiError(400, "key_expired")
        if body.get("class") != issuer["class"]:
            raise ApiError(400, "class_mismatch")
        messages = body.get("blinded_messages")
        if not isinstance(messages, list) or not 1 <= len(messages) <= 32:
            raise ApiError(400, "bad_request")
        day = [(t, n) for t, n in account["tokens_issued"] if t > s.now() - 86400]
        if sum(n for _, n in day) + len(messages) > s.settings["token_quota"]:
            raise ApiError(429, "token_quota_exceeded")
        out = []
        for m in messages:
            try:
                value = int.from_bytes(base64.b64decode(m, validate=True), "big")
            except (binascii.Error, ValueError, TypeError):
                raise ApiError(400, "bad_request")
            if value >= issuer["n"]:
                raise ApiError(400, "bad_request")
            out.append(base64.b64encode(pow(value, issuer["d"], issuer["n"]).to_bytes(issuer["k"], "big")).decode())
        day.append((s.now(), len(messages)))
        account["tokens_issued"] = day
        return 200, {"blind_signatures": out}

    if path == "/v1/account" and method == "GET":
        account = account_for(headers)
        if account["account_body"] is not None:
            body = account["account_body"]
            return 200, RawJson(body.encode()) if isinstance(body, str) else body
        body = {"device_slots": account["device_slots"]}
        for key in ("entitlement_expiry", "subscription", "stripe_trial_days", "external_subscriptions"):
            if account[key] is not None:
                body[key] = account[key]
        return 200, body

    if path.startswith("/v1/account/email"):
        account = account_for(headers)
        if not s.settings["email_available"]:
            raise ApiError(503, "unavailable")
        if path == "/v1/account/email" and method == "GET":
            return 200, {"bound": account["email"] is not None}
        if path == "/v1/account/email" and method == "POST":
            body = json_body(raw)
            email, locale = body.get("email"), email_locale(body)
            if not valid_email(email):
                raise ApiError(400, "invalid_email")
            if not send_allowed("account:" + account["account_number"]):
                raise ApiError(429, "rate_limited")
            code = new_code()
            account["pending_email"] = {"email": email, "code": code, "expires": s.now() + s.settings["code_ttl"],
                                        "attempts": 0}
            s.sent.append({"email": email, "code": code, "purpose": "bind", "locale": locale,
                           "account": account["account_number"], "at": s.now()})
            return 204, None
        if path == "/v1/account/email/confirm" and method == "POST":
            code = json_body(raw).get("code")
            check_code(account["pending_email"], code)
            account["email"] = account["pending_email"]["email"]
            account["pending_email"] = None
            return 204, None
        if path == "/v1/account/email" and method == "DELETE":
            account["email"] = None
            account["pending_email"] = None
            return 204, None

    if path == "/v1/recover/email" and method == "POST":
        if not s.settings["email_available"]:
            raise ApiError(503, "unavailable")
        body = json_body(raw)
        email, locale = body.get("email"), email_locale(body)
        if not valid_email(email):
            raise ApiError(400, "invalid_email")
        if not send_allowed("email:" + email.lower()):
            raise ApiError(429, "rate_limited")
        owner = next((a for a in s.accounts.values() if a["email"] and a["email"].lower() == email.lower()), None)
        if owner is not None:
            code = new_code()
            s.recoveries[email.lower()] = {"code": code, "expires": s.now() + s.settings["code_ttl"],
                                           "attempts": 0, "account": owner["account_number"]}
            s.sent.append({"email": email, "code": code, "purpose": "recover", "locale": locale,
                           "account": owner["account_number"], "at": s.now()})
        # The same answer whether or not the address is bound: nobody learns which addresses exist.
        return 204, None

    if path == "/v1/recover/email/finish" and method == "POST":
        if not s.settings["email_available"]:
            raise ApiError(503, "unavailable")
        body = json_body(raw)
        email, code = body.get("email"), body.get("code")
        if not isinstance(email, str):
            raise ApiError(400, "invalid_email")
        pending = s.recoveries.get(email.lower())
        check_code(pending, code)
        del s.recoveries[email.lower()]
        account = s.accounts[pending["account"]]
        answer = {"account_number": account["account_number"]}
        if account["entitlement_expiry"] is not None:
            answer["entitlement_expiry"] = account["entitlement_expiry"]
        return 200, answer

    if path == "/v1/checkout/stripe" and method == "POST":
        account = account_for(headers)
        body = json_body(raw)
        if not s.settings["stripe_available"]:
            raise ApiError(503, "unavailable")
        plan = body.get("plan")
        if plan not in ("monthly", "yearly"):
            raise ApiError(400, "unknown_plan")
        sub = account["subscription"]
        if sub and sub.get("provider") == "stripe" and sub.get("expires_at", 0) > s.now():
            raise ApiError(409, "stripe_subscription_exists")
        session = "cs_test_" + secrets.token_hex(12)
        url = f"https://checkout.stripe.com/c/pay/{session}"
        s.checkouts[session] = {"id": session, "account": account["account_number"], "plan": plan,
                                "locale": body.get("locale"), "url": url, "completed": False}
        answer = {"url": url}
        if account["stripe_trial_days"] is not None:
            answer["trial_days"] = account["stripe_trial_days"]
        return 200, answer

    if path == "/v1/portal/stripe" and method == "POST":
        account = account_for(headers)
        body = json_body(raw)
        if not s.settings["portal_available"]:
            raise ApiError(503, "unavailable")
        sub = account["subscription"]
        if not sub or sub.get("provider") != "stripe":
            raise ApiError(404, "no_stripe_subscription")
        flow = body.get("flow")
        if flow is not None and flow not in s.settings["portal_flows"]:
            raise ApiError(400, "portal_flow_unavailable")
        session = "bps_" + secrets.token_hex(12)
        url = f"https://billing.stripe.com/p/session/{session}"
        s.portals.append({"id": session, "account": account["account_number"], "flow": flow,
                          "locale": body.get("locale"), "url": url})
        return 200, {"url": url}

    raise ApiError(404, "not_found")


class RawJson(bytes):
    """A body sent exactly as stored."""


def encode(body):
    if body is None:
        return b""
    if isinstance(body, RawJson):
        return bytes(body)
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body, separators=(",", ":")).encode()


# ---------------------------------------------------------------------------------------------------------
# Control interface


def control(method, path, raw):
    s = STATE
    body = json.loads(raw) if raw else {}
    parts = [p for p in path.split("/") if p]
    if method == "GET" and path == "/state":
        return 200, s.public()
    if method == "GET" and path == "/sent":
        return 200, s.sent
    if path == "/requests":
        if method == "DELETE":
            s.requests.clear()
            return 200, []
        return 200, s.requests
    if path == "/faults":
        if method == "DELETE":
            s.faults.clear()
            return 200, []
        rules = body if isinstance(body, list) else [body]
        for r in rules:
            r.setdefault("times", 1)
        s.faults.extend(rules)
        return 200, s.faults
    if method == "POST" and path == "/settings":
        unknown = set(body) - set(s.settings)
        if unknown:
            return 400, {"error": "unknown setting " + ", ".join(sorted(unknown))}
        s.settings.update(body)
        return 200, s.settings
    if method == "POST" and path == "/accounts":
        account = s.new_account(body.pop("account_number", None), **body)
        return 200, {"account_number": account["account_number"]}
    if method == "POST" and len(parts) == 2 and parts[0] == "accounts":
        account = s.accounts.get(parts[1])
        if account is None:
            return 404, {"error": "no such account"}
        allowed = {"device_slots", "entitlement_expiry", "subscription", "stripe_trial_days",
                   "external_subscriptions", "account_body", "email"}
        if set(body) - allowed:
            return 400, {"error": "unknown field"}
        account.update(body)
        return 200, {"account_number": account["account_number"]}
    if method == "POST" and path == "/time":
        s.clock_offset += int(body.get("advance", 0))
        return 200, {"now": s.now()}
    if method == "POST" and len(parts) == 3 and parts[0] == "checkout" and parts[2] == "complete":
        session = s.checkouts.get(parts[1])
        if session is None:
            return 404, {"error": "no such session"}
        session["completed"] = True
        account = s.accounts[session["account"]]
        period = 365 * 86400 if session["plan"] == "yearly" else 30 * 86400
        expires = s.now() + period
        account["subscription"] = {"provider": "stripe", "expires_at": expires, "auto_renew": True,
                                   "billing_issue": False, "plan": session["plan"]}
        account["entitlement_expiry"] = max(account["entitlement_expiry"] or 0, expires)
        return 200, account["subscription"]
    if method == "POST" and len(parts) == 2 and parts[0] == "issuers":
        issuer = s.issuers.get(parts[1])
        if issuer is None:
            return 404, {"error": "no such issuer"}
        issuer["expired"] = bool(body.get("expired", True))
        return 200, {}
    if method == "PUT" and path == "/directory":
        s.directory_body = raw
        return 200, {}
    return 404, {"error": "no such control"}


# ---------------------------------------------------------------------------------------------------------
# HTTP plumbing


def take_fault(method, path):
    for rule in STATE.faults:
        if rule.get("method") not in (None, method):
            continue
        want = rule.get("path")
        if want is not None and not (path.startswith(want) if rule.get("prefix") else path == want):
            continue
        rule["times"] -= 1
        if rule["times"] <= 0:
            STATE.faults.remove(rule)
        return dict(rule)
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "teskal-account-test"
    sys_version = ""

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ApiError(413, "too_large")
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, headers=None, body_delay=0):
        data = encode(body)
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if body_delay:
            self.wfile.flush()
            time.sleep(body_delay)
        if data:
            self.wfile.write(data)

    def handle_api(self, method):
        path = urllib.parse.urlsplit(self.path).path
        try:
            raw = self.read_body()
        except ApiError as e:
            return self.answer(e.status, {"error": e.code})
        with LOCK:
            STATE.requests.append({"method": method, "path": self.path, "at": STATE.now(),
                                   "authorization": self.headers.get("Authorization"),
                                   "content_type": self.headers.get("Content-Type"),
                                   "user_agent": self.headers.get("User-Agent"),
                                   "body": raw.decode("utf-8", "replace")})
            fault = take_fault(method, path)
        if fault:
            if fault.get("delay"):
                time.sleep(fault["delay"])
            if fault.get("close"):
                self.close_connection = True
                return
            if fault.get("redirect"):
                return self.answer(fault.get("status", 302), None, {"Location": fault["redirect"]})
            if fault.get("oversize"):
                n = int(fault["oversize"])
                return self.answer(fault.get("status", 200), '{"pad":"' + "x" * max(n - 10, 0) + '"}',
                                   body_delay=fault.get("body_delay", 0))
            if "status" in fault:
                return self.answer(fault["status"], fault.get("body"), fault.get("headers"),
                                   body_delay=fault.get("body_delay", 0))
            body_delay = fault.get("body_delay", 0)
        else:
            body_delay = 0
        with LOCK:
            try:
                status, body = api(method, path, self.headers, raw)
            except ApiError as e:
                status, body = e.status, {"error": e.code}
        self.answer(status, body, body_delay=body_delay)

    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def do_DELETE(self):
        self.handle_api("DELETE")

    def do_PUT(self):
        self.handle_api("PUT")


class ControlHandler(Handler):
    def handle_api(self, method):
        raw = self.read_body()
        with LOCK:
            try:
                status, body = control(method, urllib.parse.urlsplit(self.path).path, raw)
            except (ValueError, TypeError, KeyError) as e:
                status, body = 400, {"error": str(e)}
        self.answer(status, body)


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        self.context = context
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a refused handshake (old TLS version, unknown CA) ends here
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass


class PlainServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def tls_context(cert, key, tls12=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls12:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


# ---------------------------------------------------------------------------------------------------------
# Certificates


def make_certs(folder, hosts):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
    later = now + datetime.timedelta(days=3)

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def key_pem(k):
        return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                               serialization.NoEncryption())

    def authority(cn):
        k = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(k.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now).not_valid_after(later)
                .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                               critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(k.public_key()), critical=False)
                .sign(k, hashes.SHA256()))
        return k, cert

    def leaf(ca_key, ca_cert):
        k = ec.generate_private_key(ec.SECP256R1())
        names = []
        for h in ["localhost", "127.0.0.1", "::1"] + hosts:
            try:
                names.append(x509.IPAddress(ipaddress.ip_address(h)))
            except ValueError:
                names.append(x509.DNSName(h))
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "account service test")]))
                .issuer_name(ca_cert.subject).public_key(k.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now).not_valid_after(later)
                .add_extension(x509.SubjectAlternativeName(names), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))
        return k, cert

    pem = serialization.Encoding.PEM
    ca_key, ca = authority("TESKAL account test CA")
    k, c = leaf(ca_key, ca)
    write("ca.crt", ca.public_bytes(pem))
    write("ca.key", key_pem(ca_key))
    write("server.crt", c.public_bytes(pem))
    write("server.key", key_pem(k))
    other_key, other = authority("Some other CA")
    k, c = leaf(other_key, other)
    write("other-ca.crt", other.public_bytes(pem))
    write("other.crt", c.public_bytes(pem))
    write("other.key", key_pem(k))


# ---------------------------------------------------------------------------------------------------------


def serve(args):
    global STATE
    STATE = State(args)
    servers = {"https": TlsServer((args.listen, args.port), Handler, tls_context(args.cert, args.key))}
    if args.tls12_port is not None:
        servers["tls12"] = TlsServer((args.listen, args.tls12_port), Handler,
                                     tls_context(args.cert, args.key, tls12=True))
    if args.foreign_cert:
        servers["foreign"] = TlsServer((args.listen, args.foreign_port), Handler,
                                       tls_context(args.foreign_cert, args.foreign_key))
    servers["control"] = PlainServer(("127.0.0.1", args.control_port), ControlHandler)
    for srv in servers.values():
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    ready = json.dumps({name: srv.server_address[1] for name, srv in servers.items()})
    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(ready + "\n")
        os.replace(tmp, args.ready)
    print(ready, flush=True)
    if args.exit_on_eof:
        sys.stdin.read()
    else:
        threading.Event().wait()


def main():
    parser = argparse.ArgumentParser(description="local account service for tests")
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("certs")
    c.add_argument("folder")
    c.add_argument("--host", action="append", default=[])
    s = sub.add_parser("serve")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--listen", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--control-port", type=int, default=0)
    s.add_argument("--tls12-port", type=int)
    s.add_argument("--foreign-cert")
    s.add_argument("--foreign-key")
    s.add_argument("--foreign-port", type=int, default=0)
    s.add_argument("--directory")
    s.add_argument("--issuer", action="append")
    s.add_argument("--new-issuer", action="append", metavar="CLASS")
    s.add_argument("--wg-net", default="10.64.1")
    s.add_argument("--wg-dns", default="10.64.0.1")
    s.add_argument("--ready")
    s.add_argument("--exit-on-eof", action="store_true")
    args = parser.parse_args()
    if args.command == "certs":
        make_certs(args.folder, args.host)
    else:
        serve(args)


if __name__ == "__main__":
    main()
