#include "transport/masque_h2/masque_h2.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "tools/relay/relay_core.hpp"
#include "tools/relay/relay_h2.hpp"
#include "tools/relay/test_peers.hpp"
#include "tools/testing/netns.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/tls/settings.hpp"

namespace teskal::transport::masque_h2 {
namespace {

using relay::Forward;
using relay::icmp_echo;
using relay::RelayCore;
using relay::Script;
using Bytes = std::vector<std::uint8_t>;
using Kind = TransportError::Kind;
using ConnectResult = Result<std::unique_ptr<Tunnel>, TransportError>;

constexpr const char* kToken = "good-token";

Bytes packet_of(std::size_t n, std::uint8_t tag) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), tag);
  p[0] = 0x45;
  return p;
}

Bytes capsule(const masque::Capsule& c) {
  Bytes out;
  masque::encode_capsule(c, out);
  return out;
}

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

rt::awaitable<ConnectResult> do_connect(const MasqueH2Transport* t, Endpoint ep, std::string token) {
  auto creds = Credentials::token(SecretString(token));
  co_return co_await const_cast<MasqueH2Transport*>(t)->connect(ep, creds);
}

rt::awaitable<Result<void, TransportError>> do_send(Tunnel* t, Bytes p) { co_return co_await t->send(p); }

rt::awaitable<Result<std::size_t, TransportError>> do_recv(Tunnel* t, Bytes* buf) { co_return co_await t->recv(*buf); }

class MasqueH2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!teskal::testing::enter_private_netns()) GTEST_SKIP() << "needs root for a private network namespace";
    runtime_ = std::make_unique<rt::Runtime>(2);
    ca_ = std::make_unique<relay::TestCa>();
    auto cfg = tls::client_config(tls::RootStore::from_pem(ca_->ca_pem()), "h2");
    ASSERT_TRUE(cfg);
    tls_ = *cfg;
  }

  void start_relay(Script script = {}, RelayCore::Options core = {}, relay::H2Relay::Options front = {}) {
    relay_.reset();
    if (core.tokens.empty()) core.tokens = {kToken};
    core_ = std::make_unique<RelayCore>(std::move(core));
    core_->set_script(std::move(script));
    front.cert = ca_->cert();
    front.key = ca_->key();
    relay_ = std::make_unique<relay::H2Relay>(*core_, front);
  }

  // Resolves "relay.test" to the relay on loopback and counts the lookups.
  MasqueH2Transport transport() {
    MasqueH2Transport t(tls_);
    const auto port = relay_->port();
    auto lookups = lookups_;
    t.with_resolver([port, lookups](std::string_view host, std::uint16_t) -> std::optional<SocketAddr> {
      ++*lookups;
      if (host == "relay.test") return SocketAddr{ip("127.0.0.1"), port};
      return std::nullopt;
    });
    return t;
  }

  Endpoint endpoint(std::string host = "relay.test") const {
    Endpoint ep;
    ep.transport = TransportKind::MasqueH2;
    ep.host = std::move(host);
    ep.port = relay_->port();
    return ep;
  }

  ConnectResult connect(std::string token = kToken, std::optional<Endpoint> ep = std::nullopt) {
    auto t = transport();
    return connect_with(t, ep ? *ep : endpoint(), std::move(token));
  }

  // The transport's own 6-second deadline stands still meanwhile: on a busy machine a connect that would
  // succeed must not become a timeout (the deadline has its own test on the paused clock).
  ConnectResult connect_with(MasqueH2Transport& t, Endpoint ep, std::string token = kToken) {
    rt::Clock::pause();
    auto r = runtime_->block_on(do_connect(&t, std::move(ep), std::move(token)));
    rt::Clock::resume();
    return r;
  }

  std::unique_ptr<Tunnel> connected() {
    auto r = connect();
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }

  Result<void, TransportError> send(Tunnel& t, const Bytes& p) { return runtime_->block_on(do_send(&t, p)); }
  Result<std::size_t, TransportError> recv(Tunnel& t, Bytes& buf) { return runtime_->block_on(do_recv(&t, &buf)); }

  // Runs a connect on a paused clock: lets it reach the point `relay_ready` describes, checks it is still
  // waiting just before 6 s, then moves past them.
  ConnectResult connect_past_deadline(const std::function<bool()>& relay_ready) {
    auto t = transport();
    std::optional<ConnectResult> result;
    rt::Runtime client(0);
    rt::Clock::pause();
    client.spawn(
        [](MasqueH2Transport* tr, Endpoint ep, std::optional<ConnectResult>* out) -> rt::awaitable<void> {
          out->emplace(co_await do_connect(tr, ep, kToken));
        }(&t, endpoint(), &result),
        "connect");
    EXPECT_TRUE(client.run_until(relay_ready));
    client.run_for(std::chrono::milliseconds(200));
    rt::Clock::advance(std::chrono::milliseconds(5900));
    client.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(result.has_value()) << "gave up before 6 s";
    rt::Clock::advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.run_until([&] { return result.has_value(); }));
    rt::Clock::resume();
    // The given-up attempt closed its connection itself, with the client's runtime still running.
    EXPECT_TRUE(client.run_until([&] { return relay_->live_connections() == 0; }, std::chrono::seconds(5)));
    if (!result) return err(TransportError::io("connect did not finish"));
    return std::move(*result);
  }

  void TearDown() override {
    if (rt::Clock::paused()) rt::Clock::resume();
  }

  // Made after entering the private namespace: sockets belong to the namespace of the thread that opens them.
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<relay::TestCa> ca_;
  std::shared_ptr<const tls::ClientConfig> tls_;
  std::unique_ptr<RelayCore> core_;
  std::unique_ptr<relay::H2Relay> relay_;
  std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(MasqueH2, InputsAreCheckedBeforeAnyNetworkActivity) {
  start_relay();
  auto t = transport();
  EXPECT_EQ(t.kind(), TransportKind::MasqueH2);
  EXPECT_EQ(t.debug(), "MasqueH2Transport { socket_hook: false, resolver: true }");
  EXPECT_EQ(MasqueH2Transport(tls_).debug(), "MasqueH2Transport { socket_hook: false, resolver: false }");
  struct Case {
    TransportKind kind;
    Credentials::Kind creds;
    Kind expected;
  };
  const Case cases[] = {
      {TransportKind::MasqueH3, Credentials::Kind::WgKey, Kind::Unsupported},
      {TransportKind::Wg, Credentials::Kind::Token, Kind::Unsupported},
      {TransportKind::MasqueH2, Credentials::Kind::WgKey, Kind::AuthRejected},
  };
  for (const auto& c : cases) {
    auto ep = endpoint();
    ep.transport = c.kind;
    Credentials creds{c.creds, SecretString(kToken)};
    auto r = runtime_->block_on(
        [](MasqueH2Transport* tr, Endpoint e, const Credentials* cr) -> rt::awaitable<ConnectResult> {
          co_return co_await tr->connect(e, *cr);
        }(&t, ep, &creds));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.expected);
  }
  EXPECT_EQ(*lookups_, 0);
  EXPECT_EQ(core_->requests(), 0u);
}

TEST_F(MasqueH2, ConnectsAndCarriesPackets) {
  auto sink = std::make_shared<log::MemorySink>();
  auto previous = log::set_sink(sink);
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->addresses(),
            (std::vector<IpNetwork>{*IpNetwork::parse("10.64.0.2/32"), *IpNetwork::parse("fd00:64::2/128")}));
  EXPECT_EQ(tunnel->remote_ip(), ip("127.0.0.1"));
  EXPECT_EQ(tunnel->mtu(), 1280);
  EXPECT_EQ(tunnel->migrator(), nullptr);
  const auto assign_size =
      capsule(masque::AddressAssignCapsule{{{0, ip("10.64.0.2"), 32}, {0, ip("fd00:64::2"), 128}}}).size();
  EXPECT_EQ(tunnel->stats(), (TunnelStats{0, assign_size, std::nullopt, 0, 0}));

  const Bytes p = packet_of(1280, 3);
  ASSERT_TRUE(send(*tunnel, p));
  EXPECT_EQ(tunnel->stats().tx_bytes, 1284u);
  Bytes buf(2000);
  auto n = recv(*tunnel, buf);
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(*n, 1280u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1280), p);
  EXPECT_EQ(tunnel->stats().rx_bytes, assign_size + 1284);
  EXPECT_EQ(tunnel->debug(),
            "MasqueTunnel { stats: TunnelStats { tx_bytes: 1284, rx_bytes: " + std::to_string(assign_size + 1284) +
                ", rtt_ms: None, stream_fallback_tx: 0, stream_fallback_rx: 0 } }");

  // A longer packet than the buffer is cut to it.
  const Bytes longer = packet_of(1000, 9);
  ASSERT_TRUE(send(*tunnel, longer));
  Bytes small(100);
  EXPECT_EQ(recv(*tunnel, small).value_or(0), 100u);
  EXPECT_EQ(small, Bytes(longer.begin(), longer.begin() + 100));

  EXPECT_EQ(sink->dump().find(kToken), std::string::npos);
  log::set_sink(previous);
}

TEST_F(MasqueH2, ADroppedRecvLosesNoPacket) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  // Receives are given up at arbitrary points while packets are on their way back; each packet must still
  // arrive exactly once and in order.
  auto lost = runtime_->block_on([](Tunnel* t) -> rt::awaitable<int> {
    Bytes buf(2000);
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
      Bytes p = packet_of(200 + i, static_cast<std::uint8_t>(i));
      if (!co_await t->send(p)) co_return -1;
      auto r = co_await rt::timeout(std::chrono::microseconds(i * 37 % 400), t->recv(buf));
      if (!r) r.emplace(co_await t->recv(buf));
      if (!*r || **r != p.size() || !std::equal(p.begin(), p.end(), buf.begin())) ++bad;
    }
    co_return bad;
  }(tunnel.get()));
  EXPECT_EQ(lost, 0);
}

TEST_F(MasqueH2, RelayRefusalsAndFailures) {
  struct Case {
    const char* name;
    Script script;
    std::string token;
    Kind expected;
    bool reaches_request;
    std::string alpn = "h2";
  };
  Script no_protocol;
  no_protocol.enable_connect_protocol = false;
  Script reset;
  reset.reset_stream = true;
  Script ends;
  ends.end_after_response = true;
  auto status = [](unsigned s) {
    Script sc;
    sc.status = s;
    return sc;
  };
  const Case cases[] = {
      {"unknown token", {}, "other-token", Kind::AuthRejected, true},
      {"token not a header value", {}, "bad\ntoken", Kind::AuthRejected, false},
      {"401", status(401), kToken, Kind::AuthRejected, true},
      {"405", status(405), kToken, Kind::AuthRejected, true},
      {"407", status(407), kToken, Kind::AuthRejected, true},
      {"501", status(501), kToken, Kind::Unsupported, true},
      {"204", status(204), kToken, Kind::Unreachable, true},
      {"503", status(503), kToken, Kind::Unreachable, true},
      {"no extended CONNECT", no_protocol, kToken, Kind::Unsupported, false},
      {"stream reset", reset, kToken, Kind::Unreachable, true},
      {"stream ends after 200", ends, kToken, Kind::Unreachable, true},
      {"no ALPN selected", {}, kToken, Kind::Unsupported, false, ""},
      {"other ALPN", {}, kToken, Kind::Unsupported, false, "http/1.1"},
  };
  for (const auto& c : cases) {
    relay::H2Relay::Options front;
    front.alpn = c.alpn;
    start_relay(c.script, {}, front);
    auto r = connect(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error();
    EXPECT_EQ(core_->requests(), c.reaches_request ? 1u : 0u) << c.name;
  }
}

TEST_F(MasqueH2, UnreachableRelay) {
  MasqueH2Transport t(tls_);
  Endpoint ep;
  ep.transport = TransportKind::MasqueH2;
  ep.host = "127.0.0.1";
  ep.port = relay::free_tcp_port();
  auto r = runtime_->block_on(do_connect(&t, ep, kToken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unreachable);

  ep.host = "no-such-host.invalid";
  r = runtime_->block_on(do_connect(&t, ep, kToken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unreachable);
}

TEST_F(MasqueH2, HostsThatCannotBeServerNames) {
  start_relay();
  for (const char* host : {"bad host", "[relay.test]"}) {
    auto t = transport();
    t.with_resolver([port = relay_->port()](std::string_view, std::uint16_t) {
      return std::optional<SocketAddr>(SocketAddr{ip("127.0.0.1"), port});
    });
    auto r = runtime_->block_on(do_connect(&t, endpoint(host), kToken));
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().kind, Kind::Unsupported) << host;
  }
}

TEST_F(MasqueH2, Ipv6LiteralHost) {
  relay::H2Relay::Options front;
  front.listen = "::1";
  start_relay({}, {}, front);
  for (const char* host : {"::1", "[::1]"}) {
    auto t = MasqueH2Transport(tls_);
    auto r = connect_with(t, endpoint(host));
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ((*r)->remote_ip(), ip("::1"));
  }
}

TEST_F(MasqueH2, MalformedCapsulesEndTheConnect) {
  Script endless;
  endless.assign = false;
  endless.endless_capsule = true;
  Script invalid;
  invalid.before_assign = Bytes{0x01, 0x07, 0x00, 0x05, 1, 2, 3, 4, 32};
  Script too_large;
  too_large.before_assign = Bytes{0x00, 0x80, 0x01, 0x00, 0x10};  // declares 65552 bytes
  const std::pair<Script, std::string> cases[] = {
      {endless, "io: capsule value of 4611686018427387903 bytes exceeds limit"},
      {invalid, "io: invalid capsule: ip version"},
      {too_large, "io: capsule value of 65552 bytes exceeds limit"},
  };
  for (const auto& [script, text] : cases) {
    start_relay(script);
    auto r = connect();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), text);
  }
}

TEST_F(MasqueH2, CapsulesOnAnEstablishedTunnel) {
  Script script;
  // Sent before the address assignment: dropped, never delivered later.
  script.before_assign = capsule(masque::datagram_capsule(packet_of(60, 77)));
  start_relay(script);
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  Bytes buf(2000);
  const Bytes p = packet_of(100, 1);
  ASSERT_TRUE(send(*tunnel, p));
  ASSERT_EQ(recv(*tunnel, buf).value_or(0), 100u);
  EXPECT_EQ(buf[1], 2) << "the early datagram was delivered";

  // An assignment without a usable address empties the list; packets still flow. Unknown capsules and
  // datagrams of other contexts are skipped.
  Bytes control = capsule(masque::AddressAssignCapsule{{{0, ip("127.0.0.1"), 32}, {0, ip("fe80::1"), 64}}});
  auto other = capsule(masque::OtherCapsule{0x1234, {1, 2, 3}});
  control.insert(control.end(), other.begin(), other.end());
  auto ctx = capsule(masque::DatagramCapsule{{0x01, 0x45}});
  control.insert(control.end(), ctx.begin(), ctx.end());
  relay_->inject(control);
  ASSERT_TRUE(send(*tunnel, p));
  ASSERT_EQ(recv(*tunnel, buf).value_or(0), 100u);
  EXPECT_TRUE(tunnel->addresses().empty());

  relay_->inject(capsule(masque::AddressAssignCapsule{{{0, ip("10.64.9.9"), 24}}}));
  ASSERT_TRUE(send(*tunnel, p));
  ASSERT_EQ(recv(*tunnel, buf).value_or(0), 100u);
  EXPECT_EQ(tunnel->addresses(), (std::vector<IpNetwork>{*IpNetwork::parse("10.64.9.9/32")}));

  // A capsule declaring too much ends the tunnel before its value arrives.
  relay_->inject(Bytes{0x00, 0x80, 0x01, 0x00, 0x10});
  auto r = recv(*tunnel, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: capsule value of 65552 bytes exceeds limit");
}

TEST_F(MasqueH2, EndlessCapsuleOnAnEstablishedTunnel) {
  Script script;
  script.endless_capsule = true;  // right after the address assignment
  start_relay(script);
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  Bytes buf(2000);
  auto r = recv(*tunnel, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: capsule value of 4611686018427387903 bytes exceeds limit");
}

TEST_F(MasqueH2, LostRelayEndsTheTunnel) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  relay_.reset();
  Bytes buf(2000);
  auto r = recv(*tunnel, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unreachable);
  auto s = send(*tunnel, packet_of(100, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Kind::Unreachable);
}

TEST_F(MasqueH2, SixSecondDeadline) {
  struct Case {
    const char* name;
    Script script;
    bool wait_for_response;
  };
  Script silent;
  silent.never_answer = true;
  Script no_assign;
  no_assign.assign = false;
  no_assign.after_assign = capsule(masque::RouteAdvertisementCapsule{});
  Script unusable;
  unusable.assign_list = std::vector<masque::AssignedAddress>{{0, ip("127.0.0.1"), 32}, {0, ip("fe80::1"), 128}};
  const Case cases[] = {
      {"relay never answers", silent, false},
      {"no address assignment", no_assign, true},
      {"only unusable addresses", unusable, true},
  };
  for (const auto& c : cases) {
    start_relay(c.script);
    auto r = connect_past_deadline(
        [&, wait = c.wait_for_response] { return wait ? core_->responses() > 0 : core_->requests() > 0; });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::HandshakeTimeout) << c.name << ": " << r.error();
  }
}

TEST_F(MasqueH2, NghttpdSpeaksHttp2ButNotConnectIp) {
  const auto port = relay::free_tcp_port();
  relay::PeerProcess nghttpd({"nghttpd", "--address=127.0.0.1", std::to_string(port), ca_->key(), ca_->cert()});
  ASSERT_TRUE(relay::wait_for_port(port)) << nghttpd.output();
  MasqueH2Transport t(tls_);
  Endpoint ep;
  ep.transport = TransportKind::MasqueH2;
  ep.host = "127.0.0.1";
  ep.port = port;
  auto r = runtime_->block_on(do_connect(&t, ep, kToken));
  ASSERT_FALSE(r);
  // TLS and HTTP/2 were completed: only the relay's SETTINGS can tell that extended CONNECT is missing.
  EXPECT_EQ(r.error().kind, Kind::Unsupported) << r.error();
}

TEST_F(MasqueH2, IcmpEchoThroughTheRelaysTun) {
  teskal::testing::NetNs ns("relay");
  RelayCore::Options core;
  core.forward = Forward::Tun;
  core.tun_netns = ns.name();
  start_relay({}, std::move(core));
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  const IpAddr me = tunnel->addresses().at(0).addr;
  const IpAddr relay_side = ip("10.64.0.1");
  ASSERT_TRUE(send(*tunnel, icmp_echo(me, relay_side, 7)));
  Bytes buf(2000);
  // Anything else the device sends (router solicitations and the like) goes nowhere or is skipped.
  for (int i = 0; i < 20; ++i) {
    auto n = recv(*tunnel, buf);
    ASSERT_TRUE(n) << n.error();
    if (*n < 28 || buf[0] != 0x45 || buf[9] != 1) continue;
    EXPECT_EQ(buf[20], 0) << "echo reply";
    EXPECT_EQ(IpAddr::v4({buf[12], buf[13], buf[14], buf[15]}), relay_side);
    EXPECT_EQ(IpAddr::v4({buf[16], buf[17], buf[18], buf[19]}), me);
    EXPECT_EQ(buf[26] << 8 | buf[27], 7);
    return;
  }
  FAIL() << "no echo reply";
}

}  // namespace
}  // namespace teskal::transport::masque_h2

namespace teskal::transport::masque_h2 {
namespace {

// More than the send buffer and the relay's flow-control window hold: the sender waits for room and every
// packet arrives.
TEST_F(MasqueH2, BackPressureLosesNothing) {
  RelayCore::Options core;
  core.forward = Forward::Discard;
  start_relay({}, std::move(core));
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  constexpr int kPackets = 12000;  // about 15 MB
  auto ok = runtime_->block_on([](Tunnel* t) -> rt::awaitable<bool> {
    const Bytes p = packet_of(1280, 5);
    for (int i = 0; i < kPackets; ++i)
      if (!co_await t->send(p)) co_return false;
    co_return true;
  }(tunnel.get()));
  ASSERT_TRUE(ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (core_->packets_from_clients() < kPackets && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(core_->packets_from_clients(), static_cast<std::uint64_t>(kPackets));
  EXPECT_EQ(tunnel->stats().tx_bytes, kPackets * 1284u);
}

// More than the tunnel's receive window arrives from the relay: what the tunnel has taken must be handed
// back to the flow control, or the relay stalls.
constexpr int kBurstPackets = 700;  // about 11 MB, beyond the 8 MiB window

TEST_F(MasqueH2, ReceiveWindowIsReturned) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  Bytes burst;
  for (int i = 0; i < kBurstPackets; ++i)
    masque::write_datagram_capsule(packet_of(16000, static_cast<std::uint8_t>(i)), burst);
  relay_->inject(burst);
  auto received = runtime_->block_on([](Tunnel* t) -> rt::awaitable<int> {
    Bytes buf(16000);
    for (int i = 0; i < kBurstPackets; ++i) {
      auto r = co_await rt::timeout(std::chrono::seconds(10), t->recv(buf));
      if (!r || !*r || **r != 16000 || buf[1] != static_cast<std::uint8_t>(i + 1)) co_return i;
    }
    co_return kBurstPackets;
  }(tunnel.get()));
  EXPECT_EQ(received, kBurstPackets);
}

// A relay that never stops sending, in small DATA frames (the most work per byte for the client, so the
// connection task always finds more to read), to a tunnel whose reader keeps taking the packets (so the flow
// control never holds the relay back): the abort the runtime's shutdown sends the connection task must still
// land, or the shutdown gives up on the task and the connection outlives its runtime.
TEST_F(MasqueH2, ShutdownEndsTheConnectionWhileTheRelayKeepsSending) {
  Script script;
  script.flood = packet_of(1000, 9);
  start_relay(script);
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  // The reader is on a runtime of its own: the shutdown of the tunnel's runtime leaves it reading.
  std::atomic<std::uint64_t> taken{0};
  rt::Runtime reader(1);
  reader.spawn(
      [](Tunnel* t, std::atomic<std::uint64_t>* n) -> rt::awaitable<void> {
        Bytes buf(2000);
        while (co_await t->recv(buf)) ++*n;
      }(tunnel.get(), &taken),
      "reader");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (taken < 64 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(taken, 64u) << "the relay's packets did not flow";
  runtime_->shutdown(std::chrono::seconds(10));
  EXPECT_EQ(rt::live_tasks(runtime_->executor()), 0u) << "the connection task kept its abort out";
}

}  // namespace
}  // namespace teskal::transport::masque_h2
