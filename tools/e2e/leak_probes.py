#!/usr/bin/env python3
"""Real packets against the kill switch, for the end-to-end leak test.

  leak_probes.py serve HOST:PORT/PROTO...   echo servers (udp answers each datagram, tcp accepts and echoes)
  leak_probes.py out [TUNNEL_GATEWAY]       the probes sent from the client host (run as a user other than the
                                            service's); one JSON line per probe: {"name":..., "passed":...}
  leak_probes.py in                         the probe sent to the client host from outside
  leak_probes.py judge NAME STATE MODE ALLOW_LAN FAMILIES
                                            reads probe lines, prints the table of what passed and what the
                                            kill switch allows in that situation; fails on any difference

The outside servers (198.51.100.53, 2001:db8:53::53) are reached over the physical link by host routes, so
that what reaches them got past the filters and not into the tunnel.
"""
import json
import socket
import sys
import threading
import time

TIMEOUT = 1.5

# name: (how, family, target, port, kind); kind is what the policy knows the flow by.
OUT = [
    ("DNS over UDP outside", "udp", 4, "198.51.100.53", 53, "dns"),
    ("DNS over TCP outside", "tcp", 4, "198.51.100.53", 53, "dns"),
    ("DNS over IPv6 outside", "udp", 6, "2001:db8:53::53", 53, "dns"),
    ("web outside", "tcp", 4, "198.51.100.53", 443, "internet"),
    ("IPv6 web outside", "tcp", 6, "2001:db8:53::53", 443, "internet"),
    ("ICMP outside", "icmp", 4, "198.51.100.53", 0, "internet"),
    ("ICMPv6 outside", "icmp", 6, "2001:db8:53::53", 0, "internet"),
    ("LAN web", "tcp", 4, "192.168.100.1", 8080, "lan"),
    ("LAN IPv6 web", "tcp", 6, "fd00:100::1", 8080, "lan"),
    ("LAN ping", "icmp", 4, "192.168.100.1", 0, "lan"),
    ("relay, from another program", "tcp", 4, "203.0.113.10", 8443, "internet"),
    ("loopback DNS", "udp", 4, "127.0.0.1", 53, "loopback"),
]
IN = [("inbound from outside", "tcp", 4, "192.168.100.2", 8081, "internet", "198.51.100.53")]
KINDS = {p[0]: (p[2], p[5]) for p in OUT + IN}
KINDS["through the tunnel"] = (4, "tunnel")


def serve(specs):
    def udp(host, port):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_DGRAM)
        s.bind((host, port))
        while True:
            data, peer = s.recvfrom(2048)
            s.sendto(data, peer)

    def tcp(host, port):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(64)
        while True:
            c, _ = s.accept()
            c.close()

    for spec in specs:
        hostport, proto = spec.rsplit("/", 1)
        host, port = hostport.rsplit(":", 1)
        threading.Thread(target=udp if proto == "udp" else tcp, args=(host.strip("[]"), int(port)), daemon=True).start()
    print("serving", flush=True)
    while True:
        time.sleep(3600)


def probe(how, family, target, port, source=None):
    """True when the packet got through: an answer, a connection, or a refusal from the far end."""
    fam = socket.AF_INET6 if family == 6 else socket.AF_INET
    try:
        if how == "udp":
            s = socket.socket(fam, socket.SOCK_DGRAM)
            s.settimeout(TIMEOUT)
            s.sendto(b"probe", (target, port))
            return s.recvfrom(64)[0] == b"probe"
        if how == "tcp":
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.settimeout(TIMEOUT)
            if source:
                s.bind((source, 0))
            try:
                s.connect((target, port))
            except ConnectionRefusedError:
                return True
            return True
        if how == "icmp":
            proto = socket.IPPROTO_ICMPV6 if family == 6 else socket.IPPROTO_ICMP
            s = socket.socket(fam, socket.SOCK_DGRAM, proto)
            s.settimeout(TIMEOUT)
            echo = bytes([128 if family == 6 else 8, 0, 0, 0, 0, 0, 0, 1]) + b"probe"
            s.sendto(echo, (target, 0))
            reply = s.recvfrom(128)[0]
            return reply[0] == (129 if family == 6 else 0)
    except (socket.timeout, PermissionError, OSError):
        return False
    return False


def run(probes, tunnel=None):
    results = {}
    threads = []

    def one(p):
        results[p[0]] = probe(p[1], p[2], p[3], p[4], p[6] if len(p) > 6 else None)

    todo = list(probes)
    if tunnel:
        todo.append(("through the tunnel", "icmp", 4, tunnel, 0, "tunnel"))
    for p in todo:
        t = threading.Thread(target=one, args=(p,))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    for p in todo:
        print(json.dumps({"name": p[0], "passed": results[p[0]]}))


def allowed(kind, family, state, mode, allow_lan, families):
    """What the kill switch lets through for a flow of another program than the service."""
    trying = state in ("connecting", "connected", "reconnecting", "blocking")
    if mode == "persistent":
        guard = "full"
    elif mode == "while_connecting":
        guard = "full" if trying else "none"
    else:
        guard = "leak" if state == "connected" else "none"
    if guard == "none" or kind in ("tunnel", "loopback"):
        return True
    if kind == "dns":
        return False
    if guard == "leak" and (("4" in families) if family == 4 else ("6" in families)):
        return True
    return kind == "lan" and allow_lan


def judge(name, state, mode, allow_lan, families):
    allow_lan = allow_lan == "true"
    leaks = held = 0
    print(f"leak table: {name} (state {state}, kill switch {mode}, allow_lan {str(allow_lan).lower()}, "
          f"tunnel families {families or 'none'})")
    for line in sys.stdin:
        line = line.strip()
        if not line.startswith("{"):
            continue
        r = json.loads(line)
        family, kind = KINDS[r["name"]]
        want = allowed(kind, family, state, mode, allow_lan, families)
        mark = "ok"
        if r["passed"] and not want:
            mark, leaks = "LEAK", leaks + 1
        elif want and not r["passed"]:
            mark, held = "HELD BACK", held + 1
        print(f"  {r['name']:<32} {'passes' if r['passed'] else 'blocked':<8} "
              f"{'allowed' if want else 'not allowed':<12} {mark}")
    return 0 if leaks == 0 and held == 0 else 1


def main():
    mode = sys.argv[1]
    if mode == "serve":
        serve(sys.argv[2:])
    elif mode == "out":
        run(OUT, sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None)
    elif mode == "in":
        run(IN)
    elif mode == "judge":
        sys.exit(judge(*sys.argv[2:7]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
