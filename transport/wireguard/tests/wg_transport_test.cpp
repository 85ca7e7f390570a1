#include "transport/wireguard/wg.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "tools/wg/engine_peer.hpp"
#include "tools/wg/icmp.hpp"

namespace teskal::transport::wireguard {
namespace {

using namespace std::chrono_literals;
using rt::Clock;
using testing::EnginePeer;
using ConnectResult = Result<std::unique_ptr<Tunnel>, TransportError>;

Key random_key() {
  Key k;
  os_random(k.span());
  return k;
}
std::string b64(std::span<const std::uint8_t> b) { return base64_encode(b); }

rt::awaitable<void> run_connect(WgTransport* t, const Endpoint* ep, const Credentials* c,
                                std::optional<ConnectResult>* out) {
  *out = co_await t->connect(*ep, *c);
}
rt::awaitable<void> run_recv(Tunnel* t, std::span<std::uint8_t> buf,
                             std::optional<Result<std::size_t, TransportError>>* out) {
  *out = co_await t->recv(buf);
}

struct WgTransportTest : ::testing::Test {
  Key device = random_key();
  Key relay_key = random_key();
  rt::Runtime rt{0};
  WgTransport transport;
  Credentials creds = Credentials::wg_key(SecretString(b64(device.span())));

  void TearDown() override {
    rt.shutdown();
    if (Clock::paused()) Clock::resume();
  }

  std::unique_ptr<EnginePeer> relay(EnginePeer::Mode mode = EnginePeer::Mode::Answer,
                                    IpAddr ip = IpAddr::v4(127, 0, 0, 1)) {
    EnginePeer::Options o;
    o.bind = {ip, 0};
    o.mode = mode;
    o.on_packet = testing::icmp_echo_reply_for;
    return std::make_unique<EnginePeer>(relay_key, x25519_public(device), o);
  }

  Endpoint endpoint_of(const EnginePeer& peer) {
    Endpoint e;
    e.transport = TransportKind::Wg;
    e.host = peer.address().ip.to_string();
    e.port = peer.address().port;
    e.wg_public_key = b64(x25519_public(relay_key));
    return e;
  }

  ConnectResult connect(const Endpoint& ep, const Credentials& c) {
    std::optional<ConnectResult> out;
    rt.spawn(run_connect(&transport, &ep, &c, &out));
    EXPECT_TRUE(rt.run_until([&] { return out.has_value(); }, 20s));
    return out ? std::move(*out) : ConnectResult(err(TransportError::io("connect did not finish")));
  }

  // Drives recv until it delivers or `limit` of real time passes.
  std::optional<Result<std::size_t, TransportError>> recv(Tunnel& t, std::span<std::uint8_t> buf,
                                                          std::chrono::milliseconds limit = 5s) {
    std::optional<Result<std::size_t, TransportError>> out;
    auto task = rt.spawn(run_recv(&t, buf, &out));
    rt.run_until([&] { return out.has_value(); }, limit);
    task.abort();
    rt.run_until([&] { return task.is_finished(); }, 1s);
    return out;
  }

  Result<void, TransportError> send(Tunnel& t, std::span<const std::uint8_t> packet) {
    return rt.block_on(t.send(packet));
  }
};

TEST(WgKey, OnlyCanonical44CharacterBase64Of32Bytes) {
  std::array<std::uint8_t, 33> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Encoded as "++++////": the two characters where the URL-safe alphabet differs.
  const std::uint8_t plus_slash[] = {0xfb, 0xef, 0xbe, 0xff, 0xff, 0xff};
  std::copy(std::begin(plus_slash), std::end(plus_slash), bytes.begin());
  const std::string good = base64_encode(std::span(bytes).first(32));
  ASSERT_EQ(good.size(), 44u);
  std::string url = good;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  std::string loose_bits = good;
  loose_bits[42] = static_cast<char>(loose_bits[42] + 1);  // non-zero bits past the 32nd byte

  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {good, true},
      {good.substr(0, 43), false},                              // padding left off
      {url, false},                                             // URL-safe alphabet
      {base64_encode(std::span(bytes).first(31)), false},       // 31 bytes, also 44 characters
      {base64_encode(std::span(bytes).first(33)), false},       // 33 bytes, also 44 characters
      {loose_bits, false},
      {"", false},
      {" " + good.substr(1), false},
  };
  for (const auto& c : cases) {
    auto k = parse_key(c.text);
    EXPECT_EQ(k.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 32, k->data()));
    } else {
      EXPECT_EQ(k.error(), TransportError::io("invalid WireGuard key")) << c.text;
    }
  }
}

TEST_F(WgTransportTest, ChecksComeInOrderAndBeforeAnyNetworkActivity) {
  int lookups = 0;
  transport.with_resolver([&](std::string_view, std::uint16_t) -> std::optional<SocketAddr> {
    ++lookups;
    return std::nullopt;
  });
  Endpoint good;
  good.transport = TransportKind::Wg;
  good.host = "relay.invalid";
  good.port = 51820;
  good.wg_public_key = b64(x25519_public(relay_key));
  auto with = [&](auto change) {
    Endpoint e = good;
    change(e);
    return e;
  };
  const auto bad_key = Credentials::wg_key(SecretString("not a key"));
  const auto token = Credentials::token(SecretString("token"));

  struct Case {
    const char* name;
    Endpoint endpoint;
    const Credentials* creds;
    TransportError expected;
  };
  const std::vector<Case> cases = {
      {"other kind and wrong credentials", with([](Endpoint& e) { e.transport = TransportKind::MasqueH3; }), &token,
       TransportError::unsupported()},
      {"token credentials", good, &token, TransportError::auth_rejected()},
      {"malformed private key, no relay key", with([](Endpoint& e) { e.wg_public_key.reset(); }), &bad_key,
       TransportError::io("invalid WireGuard key")},
      {"no relay key", with([](Endpoint& e) { e.wg_public_key.reset(); }), &creds, TransportError::unsupported()},
      {"malformed relay key", with([](Endpoint& e) { e.wg_public_key = "AAAA"; }), &creds,
       TransportError::io("invalid WireGuard key")},
  };
  for (const auto& c : cases) {
    auto r = connect(c.endpoint, *c.creds);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error();
  }
  EXPECT_EQ(lookups, 0);
  // Past the checks, a resolver answering none falls back to the system, and a name that does not resolve is
  // unreachable.
  auto r = connect(good, creds);
  EXPECT_EQ(lookups, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::unreachable());
}

// A fresh tunnel to IPv4 and IPv6 relays: the socket is bound to the family's unspecified address, the
// counters start at zero and the tunnel knows its relay.
TEST_F(WgTransportTest, ConnectsOverEitherFamily) {
  for (auto ip : {IpAddr::v4(127, 0, 0, 1), *IpAddr::parse("::1")}) {
    auto peer = relay(EnginePeer::Mode::Answer, ip);
    std::optional<SocketAddr> bound;
    transport.with_socket_hook([&](int fd) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      bound = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    });
    // A resolver that knows nothing: the address literal is taken as it is, without a lookup.
    transport.with_resolver([](std::string_view, std::uint16_t) { return std::optional<SocketAddr>(); });
    auto r = connect(endpoint_of(*peer), creds);
    ASSERT_TRUE(r.ok()) << ip << ": " << r.error();
    auto& tunnel = **r;
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->ip, IpAddr::unspecified(ip.family()));
    EXPECT_NE(bound->port, 0) << "port 0 asks the system for one";
    EXPECT_EQ(tunnel.remote_ip(), ip);
    EXPECT_EQ(tunnel.mtu(), 1280);
    EXPECT_TRUE(tunnel.addresses().empty());
    EXPECT_FALSE(tunnel.migrator());
    auto s = tunnel.stats();
    EXPECT_EQ(s.tx_bytes, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    EXPECT_TRUE(s.rtt_ms.has_value());
    EXPECT_EQ(tunnel.debug().rfind("WgTunnel { stats: ", 0), 0u) << tunnel.debug();
  }
  EXPECT_EQ(transport.debug(), "WgTransport { socket_hook: true, resolver: true }");
  EXPECT_EQ(WgTransport().debug(), "WgTransport { socket_hook: false, resolver: false }");
}

TEST_F(WgTransportTest, ResolverAnswerIsUsedAsIs) {
  auto peer = relay();
  auto addr = peer->address();
  transport.with_resolver([&](std::string_view host, std::uint16_t port) -> std::optional<SocketAddr> {
    EXPECT_EQ(host, "relay.invalid");
    EXPECT_EQ(port, 1);
    return addr;
  });
  Endpoint e = endpoint_of(*peer);
  e.host = "relay.invalid";
  e.port = 1;
  auto r = connect(e, creds);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->remote_ip(), addr.ip);
}

TEST_F(WgTransportTest, SilentRelayGetsFiveInitiationsOneSecondApart) {
  auto peer = relay(EnginePeer::Mode::Silent);
  auto ep = endpoint_of(*peer);
  Clock::pause();
  std::optional<ConnectResult> out;
  rt.spawn(run_connect(&transport, &ep, &creds, &out));
  ASSERT_TRUE(rt.run_until([&] { return peer->datagram_count() == 1; }));
  for (std::size_t sent = 1; sent <= 5; ++sent) {
    Clock::advance(999ms);
    rt.run_for(50ms);
    ASSERT_EQ(peer->datagram_count(), sent);
    ASSERT_FALSE(out);
    Clock::advance(1ms);
    if (sent < 5) {
      ASSERT_TRUE(rt.run_until([&] { return peer->datagram_count() == sent + 1; })) << sent;
    }
  }
  ASSERT_TRUE(rt.run_until([&] { return out.has_value(); }));
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error(), TransportError::handshake_timeout());
  for (const auto& d : peer->datagrams()) EXPECT_EQ(d.size(), kInitiationSize);
}

TEST_F(WgTransportTest, DroppedConnectReleasesItsSocket) {
  auto peer = relay(EnginePeer::Mode::Silent);
  auto ep = endpoint_of(*peer);
  int fd = -1;
  transport.with_socket_hook([&](int f) { fd = f; });
  std::optional<ConnectResult> out;
  auto task = rt.spawn(run_connect(&transport, &ep, &creds, &out));
  ASSERT_TRUE(rt.run_until([&] { return peer->datagram_count() == 1; }));
  ASSERT_GE(fd, 0);
  task.abort();
  ASSERT_TRUE(rt.run_until([&] { return task.is_finished(); }));
  EXPECT_FALSE(out);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "socket still open";
}

TEST_F(WgTransportTest, AnswerCompletesTheConnectWithoutWaitingForTheDeadline) {
  for (auto mode : {EnginePeer::Mode::Answer, EnginePeer::Mode::GarbageFirst}) {
    auto peer = relay(mode);
    auto ep = endpoint_of(*peer);
    Clock::pause();
    std::optional<ConnectResult> out;
    rt.spawn(run_connect(&transport, &ep, &creds, &out));
    // The clock stands still: only the relay's answer can finish the connect.
    ASSERT_TRUE(rt.run_until([&] { return out.has_value(); }));
    ASSERT_TRUE(out->ok()) << out->error();
    // One initiation; the relay ignores the junk the engine sees, and gets the confirming keep-alive.
    ASSERT_TRUE(rt.run_until([&] { return peer->has_session(); }));
    EXPECT_EQ(peer->datagram_count(), 2u);
    Clock::resume();
  }
}

// ICMP port-unreachable makes the connected socket report ECONNREFUSED. While connecting that is a receive
// failure: the connect fails at once as unreachable, so the race can move on. A relay that is down for a
// moment must not end an established tunnel.
TEST_F(WgTransportTest, PortUnreachableFailsTheConnectButNotTheTunnel) {
  auto peer = relay();
  auto ep = endpoint_of(*peer);
  peer->close_socket();
  Clock::pause();
  std::optional<ConnectResult> out;
  rt.spawn(run_connect(&transport, &ep, &creds, &out));
  // The clock stands still but for the next initiation, so only a refusal can end the connect. ICMP is
  // best effort (the kernel drops an error it cannot send at once), so a lost one is covered by the next.
  for (int attempt = 0; attempt < 3 && !rt.run_until([&] { return out.has_value(); }, 1s); ++attempt)
    Clock::advance(1s);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error(), TransportError::unreachable());
  peer->reopen_socket();
  out.reset();
  rt.spawn(run_connect(&transport, &ep, &creds, &out));
  ASSERT_TRUE(rt.run_until([&] { return out.has_value(); }));
  ASSERT_TRUE(out->ok()) << out->error();
  Clock::resume();
  auto& tunnel = *out->value();

  peer->close_socket();
  auto ping = testing::icmp_echo_request(IpAddr::v4(10, 0, 0, 2), IpAddr::v4(10, 0, 0, 1), 1, 1);
  ASSERT_TRUE(send(tunnel, ping).ok());  // answered by port-unreachable
  ASSERT_TRUE(send(tunnel, ping).ok());  // meets the refusal left by the first
  std::array<std::uint8_t, 2048> buf{};
  EXPECT_FALSE(recv(tunnel, buf, 300ms)) << "recv must keep waiting";
  peer->reopen_socket();
  ASSERT_TRUE(send(tunnel, ping).ok());
  auto got = recv(tunnel, buf);
  ASSERT_TRUE(got && got->ok());
  EXPECT_TRUE(testing::is_icmp_echo_reply(std::span(buf).first(**got), IpAddr::v4(10, 0, 0, 1), 1, 1));
}

// Sends that follow each other without a pause leave in batches, and a full batch goes out while the next
// fills (on another thread when there is one); every packet still arrives, whole and in order, and the last
// of a burst is not held back waiting for more.
TEST_F(WgTransportTest, ABurstArrivesWholeAndInOrder) {
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint16_t i = 0; i < 700; ++i) {
    // Mostly full packets, with small ones between them, as a TCP stream and its acknowledgements.
    sent.push_back(
        testing::icmp_echo_request(IpAddr::v4(10, 0, 0, 2), IpAddr::v4(10, 0, 0, 1), 9, i, i % 7 ? 1200 : 20));
  }
  std::uint64_t bytes = 0;
  for (const auto& p : sent) bytes += data_message_size(p.size());
  auto burst = [](Tunnel* t, const std::vector<std::vector<std::uint8_t>>* packets) -> rt::awaitable<bool> {
    for (const auto& p : *packets)
      if (!co_await t->send(p)) co_return false;
    co_return true;
  };
  for (const unsigned workers : {0u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " worker threads");
    auto peer = relay();
    rt::Runtime own(workers);
    auto& runtime = workers ? own : rt;
    const auto endpoint = endpoint_of(*peer);
    auto r = runtime.block_on(transport.connect(endpoint, creds));
    ASSERT_TRUE(r.ok()) << r.error();
    auto& tunnel = **r;
    ASSERT_TRUE(runtime.block_on(burst(&tunnel, &sent)));
    const auto deadline = Clock::now() + 5s;
    while (peer->packets().size() < sent.size() && Clock::now() < deadline) {
      if (workers == 0)
        rt.run_for(10ms);
      else
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(peer->packets(), sent);
    EXPECT_EQ(tunnel.stats().tx_bytes, bytes);
    r->reset();
  }
}

TEST_F(WgTransportTest, PacketsBothWaysAndTheirCounters) {
  auto peer = relay();
  auto r = connect(endpoint_of(*peer), creds);
  ASSERT_TRUE(r.ok()) << r.error();
  auto& tunnel = **r;
  ASSERT_TRUE(rt.run_until([&] { return peer->has_session(); }));
  const auto before = peer->datagram_count();

  auto ping = testing::icmp_echo_request(IpAddr::v4(10, 0, 0, 2), IpAddr::v4(10, 0, 0, 1), 7, 1, 100);
  ASSERT_TRUE(send(tunnel, ping).ok());
  std::array<std::uint8_t, 2048> buf{};
  auto got = recv(tunnel, buf);
  ASSERT_TRUE(got && got->ok());
  ASSERT_EQ(**got, ping.size());
  EXPECT_TRUE(testing::is_icmp_echo_reply(std::span(buf).first(**got), IpAddr::v4(10, 0, 0, 1), 7, 1));
  ASSERT_EQ(peer->packets().back(), ping);

  // tx counts what send put on the wire; rx every datagram read, whatever it was.
  auto s = tunnel.stats();
  EXPECT_EQ(s.tx_bytes, data_message_size(ping.size()));
  auto all = peer->datagrams();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(s.rx_bytes, data_message_size(ping.size()));
  EXPECT_EQ(s.stream_fallback_tx + s.stream_fallback_rx, 0u);

  // A buffer shorter than the packet gets its first bytes.
  ASSERT_TRUE(peer->send_packet(ping));
  std::array<std::uint8_t, 10> small{};
  got = recv(tunnel, small);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), ping.begin()));
}

// Packets waiting together are opened ahead of delivery; a handshake message among them (the relay renewing
// the keys) is answered, and the packets on both sides of it still come out whole and in order.
TEST_F(WgTransportTest, PacketsAroundAHandshakeMessageComeOutInOrder) {
  auto peer = relay();
  auto r = connect(endpoint_of(*peer), creds);
  ASSERT_TRUE(r.ok()) << r.error();
  auto& tunnel = **r;
  ASSERT_TRUE(rt.run_until([&] { return peer->has_session(); }));
  const auto responses = [&] {
    std::size_t n = 0;
    for (const auto& d : peer->datagrams()) n += d.size() == kResponseSize && d[0] == 2;
    return n;
  };
  const auto before = responses();

  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint16_t i = 0; i < 24; ++i)
    sent.push_back(testing::icmp_echo_request(IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2), 5, i, 100 + i));
  // Sent before the tunnel reads, so that one read takes the initiation with packets before and after it.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i == 10) {
      ASSERT_TRUE(peer->start_handshake());
    }
    ASSERT_TRUE(peer->send_packet(sent[i]));
  }
  std::array<std::uint8_t, 2048> buf{};
  for (const auto& want : sent) {
    auto got = recv(tunnel, buf);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + **got), want);
  }
  EXPECT_TRUE(rt.run_until([&] { return responses() > before; }, 5s)) << "the initiation was not answered";
}

// At most 32 pings in flight, so that a slow relay thread never overflows its socket buffer.
rt::awaitable<void> send_pings(Tunnel* t, int count, std::atomic<int>* sent, const std::atomic<int>* got) {
  for (int i = 1; i <= count; ++i) {
    while (i - *got > 32) co_await rt::sleep(1ms);
    auto p = testing::icmp_echo_request(IpAddr::v4(10, 0, 0, 2), IpAddr::v4(10, 0, 0, 1), 9,
                                        static_cast<std::uint16_t>(i), 200 + i);
    if (!(co_await t->send(p)).ok()) co_return;
    ++*sent;
  }
}
rt::awaitable<void> count_replies(Tunnel* t, int count, std::atomic<int>* got) {
  std::array<std::uint8_t, 2048> buf{};
  while (*got < count) {
    auto n = co_await t->recv(buf);
    if (!n) co_return;
    if (*n && testing::is_icmp_echo_reply(std::span(buf).first(*n), IpAddr::v4(10, 0, 0, 1), 9,
                                          static_cast<std::uint16_t>(*got + 1)))
      ++*got;
  }
}

// The packet pump sends and receives from two tasks that may run on different threads at once.
TEST_F(WgTransportTest, SendAndRecvAtTheSameTime) {
  auto peer = relay();
  auto ep = endpoint_of(*peer);
  rt::Runtime workers(2);  // the tunnel's socket belongs to the runtime that connected it
  std::optional<ConnectResult> r;
  workers.block_on(run_connect(&transport, &ep, &creds, &r));
  ASSERT_TRUE(r->ok()) << r->error();
  auto& tunnel = *r->value();
  std::atomic<int> sent{0}, got{0};
  constexpr int kCount = 300;
  workers.spawn(count_replies(&tunnel, kCount, &got));
  workers.spawn(send_pings(&tunnel, kCount, &sent, &got));
  for (int i = 0; i < 1000 && got < kCount; ++i) std::this_thread::sleep_for(10ms);
  workers.shutdown();
  EXPECT_EQ(sent.load(), kCount);
  EXPECT_EQ(got.load(), kCount) << "replies arrive in order, none lost on loopback";
  auto s = tunnel.stats();
  EXPECT_GT(s.tx_bytes, 0u);
  EXPECT_GT(s.rx_bytes, 0u);
}

TEST_F(WgTransportTest, DroppedRecvLosesNoPacket) {
  auto peer = relay();
  auto r = connect(endpoint_of(*peer), creds);
  ASSERT_TRUE(r.ok()) << r.error();
  auto& tunnel = **r;
  ASSERT_TRUE(rt.run_until([&] { return peer->has_session(); }));
  std::array<std::uint8_t, 2048> buf{};
  EXPECT_FALSE(recv(tunnel, buf, 100ms));  // dropped while waiting
  auto pkt = testing::icmp_echo_request(IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2), 3, 3);
  ASSERT_TRUE(peer->send_packet(pkt));
  auto got = recv(tunnel, buf);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + **got), pkt);
}

// The engine's timers run inside recv: a keep-alive after 25 s of silence, and when the relay stops
// answering for good, the handshake is retried until it expires and recv ends with HandshakeTimeout.
TEST_F(WgTransportTest, TimersKeepTheTunnelAliveUntilTheRelayIsGone) {
  auto events = std::make_shared<log::MemorySink>();
  log::ScopedSink sink(events);
  auto peer = relay();
  auto r = connect(endpoint_of(*peer), creds);
  ASSERT_TRUE(r.ok()) << r.error();
  auto& tunnel = **r;
  ASSERT_TRUE(rt.run_until([&] { return peer->has_session(); }));
  Clock::pause();
  std::optional<Result<std::size_t, TransportError>> out;
  std::array<std::uint8_t, 2048> buf{};
  rt.spawn(run_recv(&tunnel, buf, &out));
  auto step = [&](rt::Duration d) {
    for (auto t = rt::Duration::zero(); t < d && !out; t += 250ms) {
      Clock::advance(250ms);
      rt.run_for(2ms);
    }
  };
  const auto n0 = peer->datagram_count();
  step(26s);
  rt.run_until([&] { return peer->datagram_count() > n0; }, 1s);
  auto d = peer->datagrams();
  ASSERT_EQ(d.size(), n0 + 1);
  EXPECT_EQ(d.back().size(), kDataMinSize);  // a keep-alive
  EXPECT_EQ(tunnel.stats().tx_bytes, 0u);    // not counted: the engine made it, not send

  peer->close_socket();
  step(400s);
  rt.run_until([&] { return out.has_value(); }, 5s);
  ASSERT_TRUE(out) << "recv still running";
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error(), TransportError::handshake_timeout());
  auto logged = events->find("wireguard timer error");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().level, log::Level::Debug);
  EXPECT_EQ(logged.back().target, "teskal_transport::wg");
  EXPECT_EQ(*logged.back().field("e"), "connection expired");
}

}  // namespace
}  // namespace teskal::transport::wireguard
