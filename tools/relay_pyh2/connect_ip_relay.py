#!/usr/bin/python3
"""A CONNECT-IP relay on an HTTP/2 stack of its own: Debian's python3-h2, with TLS 1.3 from Python's ssl module.
It shares no code with the client or with tools/relay, so the client meets framing, flow control and settings
the way another implementation does them.

Each tunnel gets the next addresses (10.64.0.2/32 and fd00:64::2/128 first). A packet from the client is
sent straight back, or with --tun goes into a TUN device (10.64.0.1/24) whose replies come back by destination
address. What the client meets is shaped by:

  --cut 3,1,4      the stream to the client goes out in DATA frames of these sizes in turn, each its own TLS record
  --unknown        capsules the tunnel has no use for (unknown types with 2- to 8-byte type numbers, a datagram
                   of another context, an empty route advertisement) before the address assignment and before
                   every packet sent back
  --large          before the first packet sent back, an unknown capsule longer than a DATA frame
  --window N       SETTINGS_INITIAL_WINDOW_SIZE
  --settings MODE  how extended CONNECT is allowed: "second" (python-h2's usual start: a first SETTINGS frame
                   with it 0, then a second with it 1, in one write), "after-ping" (0 at first; the 1 goes out
                   when the client's PING arrives, ahead of its ACK), "never" (stays 0), "mute" (0, and nothing
                   at all is sent after the first flight)

One line per event goes to standard output for the test to read.
"""

import argparse
import collections
import fcntl
import ipaddress
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

CONNECT_IP_PATH = "/.well-known/masque/ip/*/*/"
ENABLE_CONNECT_PROTOCOL = h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL
INITIAL_WINDOW_SIZE = h2.settings.SettingCodes.INITIAL_WINDOW_SIZE


def say(*words):
    print(*words, flush=True)


def varint(v):
    if v < 1 << 6:
        return bytes([v])
    if v < 1 << 14:
        return struct.pack(">H", v | 0x4000)
    if v < 1 << 30:
        return struct.pack(">I", v | 0x80000000)
    return struct.pack(">Q", v | 0xC000000000000000)


def read_varint(buf, at):
    """(value, next offset), or None when buf ends inside the integer."""
    if at >= len(buf):
        return None
    n = 1 << (buf[at] >> 6)
    if at + n > len(buf):
        return None
    v = buf[at] & 0x3F
    for b in buf[at + 1:at + n]:
        v = v << 8 | b
    return v, at + n


def capsule(kind, value):
    return varint(kind) + varint(len(value)) + value


def datagram(packet, context=0):
    return capsule(0, varint(context) + packet)


def address_assign(v4, v6):
    return capsule(1, b"\x00\x04" + v4.packed + b"\x20" + b"\x00\x06" + v6.packed + b"\x80")


def unneeded_capsules():
    out = capsule(0x29 * 3 + 0x17, b"grease")  # a reserved type, 2-byte type number
    out += capsule(0x3FFFFFFFFFFFFFFF, b"")  # the largest type, 8-byte type number, empty
    out += capsule(0x12345678, b"\x01\x02\x03")  # 4-byte type number
    out += datagram(b"\x45\x00", context=7)
    out += capsule(3, b"")  # a route advertisement without ranges
    return out


class Tun:
    TUNSETIFF = 0x400454CA

    def __init__(self, name, relay):
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, self.TUNSETIFF, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))  # TUN, no PI
        subprocess.run(["ip", "addr", "add", "10.64.0.1/24", "dev", name], check=True)
        subprocess.run(["ip", "link", "set", name, "up"], check=True)
        self.relay = relay
        threading.Thread(target=self.read_loop, daemon=True).start()

    def write(self, packet):
        os.write(self.fd, packet)

    def read_loop(self):
        while True:
            p = os.read(self.fd, 65536)
            if len(p) >= 20 and p[0] >> 4 == 4:
                self.relay.deliver(ipaddress.IPv4Address(p[16:20]), p)


class Relay:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.next_host = 2
        self.tunnels = {}
        self.tun = Tun(args.tun, self) if args.tun else None

    def addresses(self):
        with self.lock:
            n = self.next_host
            self.next_host += 1
        return ipaddress.IPv4Address("10.64.0.0") + n, ipaddress.IPv6Address("fd00:64::") + n

    def deliver(self, dst, packet):
        with self.lock:
            t = self.tunnels.get(dst)
        if t:
            t.queue_from_tun(packet)


class Connection:
    def __init__(self, relay, sock):
        self.relay = relay
        self.args = relay.args
        self.sock = sock
        self.cuts = [int(c) for c in self.args.cut.split(",")] if self.args.cut else []
        self.cut_at = 0
        self.mute = False
        self.settings_after_ping = self.args.settings == "after-ping"
        self.stream = None  # the tunnel's stream id
        self.address = None
        self.inbuf = bytearray()
        self.out = bytearray()  # stream bytes for the client not yet framed
        self.sent_packets = 0
        self.largest_frame = 0
        self.from_tun = collections.deque()
        self.wake_r, self.wake_w = os.pipe()
        local = {INITIAL_WINDOW_SIZE: self.args.window} if self.args.window is not None else {}
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.h2.local_settings = h2.settings.Settings(client=False, initial_values=local)

    def write(self, data):
        if data and not self.mute:
            self.sock.sendall(data)

    def queue_from_tun(self, packet):
        self.from_tun.append(packet)
        try:
            os.write(self.wake_w, b"x")
        except OSError:
            pass  # the connection has just ended

    def run(self):
        try:
            self.serve()
        except (OSError, ssl.SSLError, h2.exceptions.H2Error) as e:
            say("connection error", type(e).__name__, e)
        finally:
            if self.address:
                with self.relay.lock:
                    self.relay.tunnels.pop(self.address, None)
            say("connection closed")
            self.sock.close()
            os.close(self.wake_r)
            os.close(self.wake_w)

    def serve(self):
        self.h2.initiate_connection()
        if self.args.settings == "second":
            self.h2.update_settings({ENABLE_CONNECT_PROTOCOL: 1})
        self.write(self.h2.data_to_send())
        self.mute = self.args.settings == "mute"
        while True:
            ready, _, _ = select.select([self.sock, self.wake_r], [], [])
            if self.wake_r in ready:
                os.read(self.wake_r, 4096)
                while self.from_tun:
                    self.to_client(datagram(self.from_tun.popleft()))
            if self.sock in ready:
                while True:
                    data = self.sock.recv(65536)
                    if not data:
                        return
                    self.handle(self.h2.receive_data(data))
                    if not self.sock.pending():
                        break
            self.flush()

    def handle(self, events):
        for e in events:
            if isinstance(e, h2.events.RequestReceived):
                self.request(e.stream_id, e.headers)
            elif isinstance(e, h2.events.DataReceived):
                self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                if e.stream_id == self.stream:
                    self.largest_frame = max(self.largest_frame, len(e.data))
                    self.inbuf += e.data
                    self.capsules_from_client()
            elif isinstance(e, h2.events.PingReceived):
                if self.mute:
                    say("ping held")
                elif self.settings_after_ping:
                    self.settings_after_ping = False
                    ack = self.h2.data_to_send()
                    self.h2.update_settings({ENABLE_CONNECT_PROTOCOL: 1})
                    self.write(self.h2.data_to_send() + ack)
                    say("extended connect allowed after the ping")
            elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == self.stream:
                say("stream ended")
                self.h2.close_connection()
            elif isinstance(e, h2.events.ConnectionTerminated):
                say("goaway")

    def request(self, stream_id, headers):
        fields = collections.OrderedDict()
        for name, value in headers:
            fields[name] = value
        expected = {":method": "CONNECT", ":protocol": "connect-ip", ":scheme": "https", ":path": CONNECT_IP_PATH,
                    "capsule-protocol": "?1"}
        status, why = 200, "ok"
        for name, value in expected.items():
            if fields.get(name) != value:
                status, why = 400, f"{name}={fields.get(name)!r}"
        if status == 200 and not fields.get(":authority"):
            status, why = 400, "no authority"
        extra = set(fields) - set(expected) - {":authority", "teskal-token"}
        if status == 200 and extra:
            status, why = 400, "unexpected " + ",".join(sorted(extra))
        if status == 200 and fields.get("teskal-token") != self.args.token:
            status, why = 403, "token"
        say("request", status, why, "authority=" + str(fields.get(":authority")))
        if status != 200 or self.stream is not None:
            self.h2.send_headers(stream_id, [(":status", str(status))], end_stream=True)
            return
        self.stream = stream_id
        v4, v6 = self.relay.addresses()
        self.address = v4
        with self.relay.lock:
            self.relay.tunnels[v4] = self
        self.h2.send_headers(stream_id, [(":status", "200"), ("capsule-protocol", "?1")])
        self.write(self.h2.data_to_send())
        if self.args.unknown:
            self.out += unneeded_capsules()
        self.out += address_assign(v4, v6)

    def capsules_from_client(self):
        while True:
            t = read_varint(self.inbuf, 0)
            n = t and read_varint(self.inbuf, t[1])
            if not n or n[1] + n[0] > len(self.inbuf):
                return
            kind, (length, at) = t[0], n
            value = bytes(self.inbuf[at:at + length])
            del self.inbuf[:at + length]
            ctx = read_varint(value, 0)
            if kind != 0 or not ctx or ctx[0] != 0:
                say("unexpected capsule from the client", kind, value[:8].hex())
                continue
            packet = value[ctx[1]:]
            say("datagram", len(packet), "largest-frame", self.largest_frame)
            if self.relay.tun:
                self.relay.tun.write(packet)
            else:
                self.to_client(datagram(packet))

    def to_client(self, capsules):
        if self.args.large and self.sent_packets == 0:
            self.out += capsule(0x1BAD, bytes(i & 0xFF for i in range(17000)))
        if self.args.unknown:
            self.out += unneeded_capsules()
        self.sent_packets += 1
        self.out += capsules

    def flush(self):
        """Frames what the flow control lets out; with --cut, each piece in a TLS record of its own."""
        while self.out and self.stream is not None:
            room = min(self.h2.local_flow_control_window(self.stream), self.h2.max_outbound_frame_size)
            if room <= 0:
                break
            size = min(room, len(self.out))
            if self.cuts:
                size = min(size, self.cuts[self.cut_at % len(self.cuts)])
                self.cut_at += 1
            self.h2.send_data(self.stream, bytes(self.out[:size]))
            del self.out[:size]
            if self.cuts:
                self.write(self.h2.data_to_send())
        self.write(self.h2.data_to_send())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--tun")
    p.add_argument("--cut")
    p.add_argument("--unknown", action="store_true")
    p.add_argument("--large", action="store_true")
    p.add_argument("--window", type=int)
    p.add_argument("--settings", choices=["second", "after-ping", "never", "mute"], default="second")
    args = p.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_3
    tls.set_alpn_protocols(["h2"])
    tls.load_cert_chain(args.cert, args.key)
    relay = Relay(args)
    listener = socket.create_server((args.listen, args.port))
    say("listening on", args.port)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(relay, tls, sock), daemon=True).start()


def serve(relay, tls, sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock = tls.wrap_socket(sock, server_side=True)
    except (OSError, ssl.SSLError):
        sock.close()  # a port probe, or a client that gave up
        return
    if sock.selected_alpn_protocol() != "h2":
        say("no h2 selected")
        sock.close()
        return
    Connection(relay, sock).run()


if __name__ == "__main__":
    sys.exit(main())
