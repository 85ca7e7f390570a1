/*
 * Exercises the MASQUE-over-HTTP/3 client against an in-process relay: MasqueH3Transport::connect
 * opens a Tunnel to an H3Relay front end, whose RelayCore checks tokens and follows a Script that
 * shapes each answer. The fixture enters a private network namespace, then creates a two-thread
 * runtime, a test CA and a TLS client config, and each test calls start_relay before transport(),
 * endpoint() or connect(), because those read the relay's port. Coroutine helpers wrap connect,
 * send and recv, and block_on runs them to completion. The deadline tests use a separate runtime
 * on a paused clock, so time moves only when the test advances it.
 */
#include "transport/masque_h3/masque_h3.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <numeric>
#include <thread>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/time.hpp"
#include "tools/relay/relay_core.hpp"
#include "tools/relay/test_peers.hpp"
#include "tools/relay_h3/relay_h3.hpp"
#include "tools/testing/netns.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/tls/settings.hpp"

namespace teskal::transport::masque_h3 {
namespace {

using relay::Forward;
using relay::icmp_echo;
using relay::H3Relay;
using relay::RelayCore;
using relay::Script;
using Bytes = std::vector<std::uint8_t>;
using Kind = TransportError::Kind;
using ConnectResult = Result<std::unique_ptr<Tunnel>, TransportError>;

// The only token the relay accepts unless the options passed to start_relay list others.
constexpr const char* kToken = "good-token";

// Fills n bytes counting up from `tag`, then sets the first byte to 0x45 so the data starts like
// an IPv4 header; packet_of(5, 3) gives {0x45, 4, 5, 6, 7}.
Bytes packet_of(std::size_t n, std::uint8_t tag) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), tag);
  p[0] = 0x45;
  return p;
}

// Encodes one capsule to its wire bytes, used both to build scripted relay output and to size
// expected stats.
Bytes capsule(const masque::Capsule& c) {
  Bytes out;
  masque::encode_capsule(c, out);
  return out;
}

// Dereferences the parse result unchecked, so it is only given literals known to parse.
IpAddr ip(const char* s) { return *IpAddr::parse(s); }

// Waits until `pred` holds, for seconds at most.
bool eventually(const std::function<bool()>& pred) {
  // The limit is 20 s of steady-clock time, polled every 10 ms; the paused rt::Clock does not
  // affect it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Endpoint and token are taken by value so the coroutine frame owns them; the caller keeps the
// transport alive until the awaitable finishes.
rt::awaitable<ConnectResult> do_connect(MasqueH3Transport* t, Endpoint ep, std::string token) {
  auto creds = Credentials::token(SecretString(token));
  co_return co_await t->connect(ep, creds);
}

// The packet is copied into the coroutine frame, so the caller's buffer may change once the call
// returns.
rt::awaitable<Result<void, TransportError>> do_send(Tunnel* t, Bytes p) { co_return co_await t->send(p); }

// The buffer is passed by pointer and must outlive the receive; the result is the length of the
// packet written into it.
rt::awaitable<Result<std::size_t, TransportError>> do_recv(Tunnel* t, Bytes* buf) {
  co_return co_await t->recv(*buf);
}

class MasqueH3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root the namespace cannot be created and the test is skipped before any member is
    // set up.
    if (!teskal::testing::enter_private_netns()) GTEST_SKIP() << "needs root for a private network namespace";
    // Two worker threads; created here, after the namespace switch, so its sockets land in the
    // private namespace.
    runtime_ = std::make_unique<rt::Runtime>(2);
    ca_ = std::make_unique<relay::TestCa>();
    // The client trusts only the test CA, so certificates the CA did not issue fail the handshake.
    auto cfg = tls::client_config(tls::RootStore::from_pem(ca_->ca_pem()), "h3");
    ASSERT_TRUE(cfg);
    tls_ = *cfg;
  }

  void start_relay(Script script = {}, RelayCore::Options core = {}, H3Relay::Options front = {}) {
    // The old relay is destroyed first because it holds a reference to the old core, which is
    // replaced next.
    relay_.reset();
    // An empty token list would reject every connect, so the default token is filled in.
    if (core.tokens.empty()) core.tokens = {kToken};
    core_ = std::make_unique<RelayCore>(std::move(core));
    core_->set_script(std::move(script));
    // Without a certificate the relay presents the CA's default one.
    if (front.cert.empty()) {
      front.cert = ca_->cert();
      front.key = ca_->key();
    }
    relay_ = std::make_unique<H3Relay>(*core_, front);
    // Cached so endpoint() and the resolver keep working after relay_ is reset to simulate a
    // vanished relay.
    relay_port_ = relay_->port();
  }

  // Resolves "relay.test" (which the system cannot) to the relay on loopback and counts the lookups.
  MasqueH3Transport transport() {
    MasqueH3Transport t(tls_);
    const auto port = relay_port_;
    // The shared counter is copied into the lambda, so the count survives the transport being
    // moved or destroyed and stays readable through lookups_.
    auto lookups = lookups_;
    t.with_resolver([port, lookups](std::string_view host, std::uint16_t) -> std::optional<SocketAddr> {
      ++*lookups;
      if (host == "relay.test") return SocketAddr{ip("127.0.0.1"), port};
      return std::nullopt;
    });
    return t;
  }

  // Uses the relay port from the last start_relay, or 443 when no relay was started.
  Endpoint endpoint(std::string host = "relay.test") const {
    Endpoint ep;
    ep.transport = TransportKind::MasqueH3;
    ep.host = std::move(host);
    ep.port = relay_port_;
    return ep;
  }

  ConnectResult connect(std::string token = kToken) {
    auto t = transport();
    // A fresh transport per call, so each connect starts with no cached state.
    return runtime_->block_on(do_connect(&t, endpoint(), std::move(token)));
  }

  std::unique_ptr<Tunnel> connected() {
    auto r = connect();
    EXPECT_TRUE(r) << r.error();
    // Returns null on failure so callers can ASSERT_TRUE and stop, after the EXPECT has already
    // printed the error.
    return r ? std::move(*r) : nullptr;
  }

  Result<void, TransportError> send(Tunnel& t, const Bytes& p) { return runtime_->block_on(do_send(&t, p)); }
  Result<std::size_t, TransportError> recv(Tunnel& t, Bytes& buf) { return runtime_->block_on(do_recv(&t, &buf)); }

  // A packet sent and its echo received back, whole.
  void echo(Tunnel& t, const Bytes& p) {
    ASSERT_TRUE(send(t, p));
    // 70000 bytes is larger than any packet these tests send (the largest is 9000), so a short
    // count means a truncated packet, not a small buffer.
    Bytes buf(70000);
    auto n = recv(t, buf);
    ASSERT_TRUE(n) << n.error();
    // The length must match exactly before the content is compared, so a truncated echo fails
    // here.
    ASSERT_EQ(*n, p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
  }

  // Runs a connect on a paused clock: lets it reach the point `relay_ready` describes, checks it is still
  // waiting just before 6 s, then moves past them.
  ConnectResult connect_past_deadline(const std::function<bool()>& relay_ready) {
    auto t = transport();
    std::optional<ConnectResult> result;
    // A separate runtime on the paused clock, so the fixture's own runtime and its timers are left
    // alone.
    rt::Runtime client(0);
    rt::Clock::pause();
    client.spawn(
        [](MasqueH3Transport* tr, Endpoint ep, std::optional<ConnectResult>* out) -> rt::awaitable<void> {
          out->emplace(co_await do_connect(tr, ep, kToken));
        }(&t, endpoint(), &result),
        "connect");
    // Waits until the relay reaches the state the caller describes, so the deadline is measured
    // from a known point.
    EXPECT_TRUE(client.run_until(relay_ready));
    client.run_for(std::chrono::milliseconds(200));
    // Together with the run_for steps the clock stands just short of 6 s, and the connect must
    // still be pending.
    rt::Clock::advance(std::chrono::milliseconds(5900));
    client.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(result.has_value()) << "gave up before 6 s";
    // The extra 0.2 s takes the clock past 6 s, which is when the connect is expected to give up.
    rt::Clock::advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.run_until([&] { return result.has_value(); }));
    // Resumed before returning so later tests see a normal clock even when the expectations above
    // failed.
    rt::Clock::resume();
    // If the connect never finished, an io error is returned instead of dereferencing an empty
    // optional.
    if (!result) return err(TransportError::io("connect did not finish"));
    return std::move(*result);
  }

  // Made after entering the private namespace: sockets belong to the namespace of the thread that opens them.
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<relay::TestCa> ca_;
  std::shared_ptr<const tls::ClientConfig> tls_;
  std::unique_ptr<RelayCore> core_;
  std::unique_ptr<H3Relay> relay_;
  // 443 only until start_relay records the real ephemeral port.
  std::uint16_t relay_port_ = 443;
  // Counts resolver calls across every transport() made by this fixture.
  std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(MasqueH3, InputsAreCheckedBeforeAnyNetworkActivity) {
  start_relay();
  auto t = transport();
  EXPECT_EQ(t.kind(), TransportKind::MasqueH3);
  // transport() installs a resolver and no socket hook; the second transport below shows the
  // reverse.
  EXPECT_EQ(t.debug(), "MasqueH3Transport { socket_hook: false, resolver: true }");
  EXPECT_EQ(MasqueH3Transport(tls_).with_socket_hook([](int) {}).debug(),
            "MasqueH3Transport { socket_hook: true, resolver: false }");
  struct Case {
    TransportKind kind;
    Credentials::Kind creds;
    Kind expected;
  };
  // A wrong transport kind is Unsupported whatever the credentials; the right kind with
  // WireGuard-key credentials is AuthRejected.
  const Case cases[] = {
      {TransportKind::MasqueH2, Credentials::Kind::WgKey, Kind::Unsupported},
      {TransportKind::Wg, Credentials::Kind::Token, Kind::Unsupported},
      {TransportKind::MasqueH3, Credentials::Kind::WgKey, Kind::AuthRejected},
  };
  for (const auto& c : cases) {
    auto ep = endpoint();
    ep.transport = c.kind;
    Credentials creds{c.creds, SecretString(kToken)};
    auto r = runtime_->block_on([](MasqueH3Transport* tr, Endpoint e, const Credentials* cr) -> rt::awaitable<ConnectResult> {
      co_return co_await tr->connect(e, *cr);
    }(&t, ep, &creds));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.expected);
  }
  // No resolver lookup and no relay connection show that every case was rejected before any
  // network activity.
  EXPECT_EQ(*lookups_, 0);
  EXPECT_EQ(relay_->live_connections(), 0u);
}

TEST_F(MasqueH3, ConnectsAndCarriesPacketsAsDatagrams) {
  auto sink = std::make_shared<log::MemorySink>();
  // Captures all log output so the token can be searched for at the end; the previous sink is
  // restored afterwards.
  auto previous = log::set_sink(sink);
  start_relay();
  std::atomic<int> hooked{0};
  auto t = transport();
  // Counts calls that receive a valid descriptor; exactly one shows the hook ran once, on the
  // connection's single socket.
  t.with_socket_hook([&](int fd) { hooked += fd >= 0; });
  auto r = runtime_->block_on(do_connect(&t, endpoint(), kToken));
  ASSERT_TRUE(r) << r.error();
  auto tunnel = std::move(*r);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(tunnel->addresses(),
            (std::vector<IpNetwork>{*IpNetwork::parse("10.64.0.2/32"), *IpNetwork::parse("fd00:64::2/128")}));
  EXPECT_EQ(tunnel->remote_ip(), ip("127.0.0.1"));
  EXPECT_EQ(tunnel->mtu(), 1280);
  ASSERT_NE(tunnel->migrator(), nullptr);
  EXPECT_EQ(tunnel->migrator()->debug(), "H3Migrator");
  const auto assign_size =
      capsule(masque::AddressAssignCapsule{{{0, ip("10.64.0.2"), 32}, {0, ip("fd00:64::2"), 128}}}).size();
  // Nothing sent yet; the bytes already received are exactly the address-assignment capsule read
  // during connect.
  EXPECT_EQ(tunnel->stats(), (TunnelStats{0, assign_size, std::nullopt, 0, 0}));

  // Quarter stream ID 0 (the first request stream): one byte of it and one of context ID on each packet.
  echo(*tunnel, packet_of(1000, 3));
  // 1000 payload bytes plus 2 prefix bytes, counted once each way; the fallback counters stay 0
  // because the packet fit in a DATAGRAM frame.
  EXPECT_EQ(tunnel->stats(), (TunnelStats{1002, assign_size + 1002, std::nullopt, 0, 0}));
  EXPECT_EQ(tunnel->debug(), "MasqueH3Tunnel { stats: TunnelStats { tx_bytes: 1002, rx_bytes: " +
                                 std::to_string(assign_size + 1002) +
                                 ", rtt_ms: None, stream_fallback_tx: 0, stream_fallback_rx: 0 } }");

  // Too large for a DATAGRAM frame: a capsule on the request stream, both ways.
  echo(*tunnel, packet_of(3000, 5));
  // Each way counts the whole capsule, header included, and the fallback counters move to 1.
  const auto capsule_size = masque::datagram_capsule_size(3000);
  EXPECT_EQ(tunnel->stats(), (TunnelStats{1002 + capsule_size, assign_size + 1002 + capsule_size, std::nullopt, 1, 1}));

  // A longer packet than the buffer is cut to it.
  const Bytes longer = packet_of(1000, 9);
  ASSERT_TRUE(send(*tunnel, longer));
  Bytes small(100);
  // recv returns the buffer size, 100, and the rest of the 1000-byte packet is discarded rather
  // than kept for the next recv.
  EXPECT_EQ(recv(*tunnel, small).value_or(0), 100u);
  EXPECT_EQ(small, Bytes(longer.begin(), longer.begin() + 100));

  // The token must never appear in any log line written during the connect and the echoes.
  EXPECT_EQ(sink->dump().find(kToken), std::string::npos);
  log::set_sink(previous);
}

TEST_F(MasqueH3, RelayWithoutDatagramsGetsCapsules) {
  // HTTP datagrams need both: QUIC DATAGRAM frames and the relay's SETTINGS announcing them.
  const std::pair<bool, bool> cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& [quic, announced] : cases) {
    H3Relay::Options front;
    front.datagrams = quic;
    front.announce_datagrams = announced;
    start_relay({}, {}, front);
    auto tunnel = connected();
    ASSERT_TRUE(tunnel);
    // Even the 40-byte packet goes as a capsule, so three packets give a fallback count of 3 each
    // way.
    for (std::size_t size : {40u, 1280u, 9000u}) echo(*tunnel, packet_of(size, 1));
    const auto s = tunnel->stats();
    EXPECT_EQ(s.stream_fallback_tx, 3u) << quic << announced;
    EXPECT_EQ(s.stream_fallback_rx, 3u) << quic << announced;
    // tx_bytes is exactly the sum of the three capsule sizes, so no byte went out as a DATAGRAM
    // frame.
    EXPECT_EQ(s.tx_bytes, masque::datagram_capsule_size(40) + masque::datagram_capsule_size(1280) +
                              masque::datagram_capsule_size(9000));
  }
}

TEST_F(MasqueH3, ADroppedRecvLosesNoPacket) {
  // Covered with and without QUIC datagrams, since the two paths buffer received data differently.
  for (bool datagrams : {true, false}) {
    H3Relay::Options front;
    front.datagrams = datagrams;
    start_relay({}, {}, front);
    auto tunnel = connected();
    ASSERT_TRUE(tunnel);
    // Receives are given up at arbitrary points while packets are on their way back; each packet must still
    // arrive exactly once and in order.
    auto lost = runtime_->block_on([](Tunnel* t) -> rt::awaitable<int> {
      Bytes buf(2000);
      int bad = 0;
      for (int i = 0; i < 300; ++i) {
        // Sizes 200 to 499 with tag i, so each echo can be told apart from its neighbours.
        Bytes p = packet_of(200 + i, static_cast<std::uint8_t>(i));
        if (!co_await t->send(p)) co_return -1;
        // Timeouts vary per round, from 0 to 399 µs; i = 11 gives 407 % 400 = 7 µs, so some
        // receives are cancelled mid-wait and others complete.
        auto r = co_await rt::timeout(std::chrono::microseconds(i * 37 % 400), t->recv(buf));
        // After a timeout, the same packet must come from a fresh recv, which proves the cancelled
        // one neither consumed nor reordered it.
        if (!r) r.emplace(co_await t->recv(buf));
        // Counts a failed recv, a wrong length or wrong content; a send failure instead returns -1
        // at once.
        if (!*r || **r != p.size() || !std::equal(p.begin(), p.end(), buf.begin())) ++bad;
      }
      co_return bad;
    }(tunnel.get()));
    EXPECT_EQ(lost, 0) << (datagrams ? "datagrams" : "capsules");
  }
}

TEST_F(MasqueH3, RelayRefusalsAndFailures) {
  struct Case {
    const char* name;
    Script script;
    std::string token;
    Kind expected;
    bool reaches_request;
    // Defaults to the normal front end; only the header-size cases change it.
    H3Relay::Options front = {};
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
  H3Relay::Options big_headers;
  // 17000 bytes of padding pushes the response headers over the 16 KiB the client accepts.
  big_headers.response_padding = 17000;
  H3Relay::Options fitting_headers;
  // 15000 bytes stays under 16 KiB, so the 403 status is still read and mapped to AuthRejected.
  fitting_headers.response_padding = 15000;
  // reaches_request tells whether the relay core saw a CONNECT request; a token with a newline and
  // a relay without extended CONNECT are refused before the request is sent.
  const Case cases[] = {
      {"unknown token", {}, "other-token", Kind::AuthRejected, true},
      {"token not a header value", {}, "bad\ntoken", Kind::AuthRejected, false},
      {"401", status(401), kToken, Kind::AuthRejected, true},
      {"403", status(403), kToken, Kind::AuthRejected, true},
      {"405", status(405), kToken, Kind::AuthRejected, true},
      {"407", status(407), kToken, Kind::AuthRejected, true},
      {"501", status(501), kToken, Kind::Unsupported, true},
      {"204", status(204), kToken, Kind::Unreachable, true},
      {"503", status(503), kToken, Kind::Unreachable, true},
      {"no extended CONNECT", no_protocol, kToken, Kind::Unsupported, false},
      {"stream reset", reset, kToken, Kind::Unreachable, true},
      {"stream ends after 200", ends, kToken, Kind::Unreachable, true},
      {"response headers over 16 KiB", {}, kToken, Kind::Unreachable, true, big_headers},
      {"refusal with large headers", status(403), kToken, Kind::AuthRejected, true, fitting_headers},
  };
  for (const auto& c : cases) {
    start_relay(c.script, {}, c.front);
    auto r = connect(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error();
    // requests() is checked per case to confirm where in the exchange the failure happened.
    EXPECT_EQ(core_->requests(), c.reaches_request ? 1u : 0u) << c.name;
  }
}

TEST_F(MasqueH3, UnreachableOrUnknownRelay) {
  MasqueH3Transport t(tls_);
  Endpoint ep;
  ep.transport = TransportKind::MasqueH3;
  ep.host = "no-such-host.invalid";
  ep.port = 443;
  // No resolver is installed, and the reserved .invalid name cannot resolve, so the failure
  // happens before any connection.
  auto r = runtime_->block_on(do_connect(&t, ep, kToken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unreachable);

  // A certificate for another name: the TLS handshake fails.
  start_relay();
  auto other = transport();
  // The resolver sends any name to the relay, so only the certificate name check can fail.
  other.with_resolver([port = relay_->port()](std::string_view, std::uint16_t) {
    return std::optional<SocketAddr>(SocketAddr{ip("127.0.0.1"), port});
  });
  r = runtime_->block_on(do_connect(&other, endpoint("other.test"), kToken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unreachable);
  // The TLS failure leaves the relay core without any request.
  EXPECT_EQ(core_->requests(), 0u);

  // Nothing listens any more: the port-unreachable answers do not end the attempt, its deadline does.
  relay_.reset();
  // The predicate holds at once because there is no relay state to wait for.
  r = connect_past_deadline([] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::HandshakeTimeout) << r.error();
}

TEST_F(MasqueH3, ResolverAnswerIsUsedWithoutNameResolution) {
  // "localhost" resolves to 127.0.0.1, where nothing listens; the resolver points at the relay on 127.0.0.2.
  ca_->issue("localhost", {"DNS:localhost"});
  H3Relay::Options front;
  front.listen = "127.0.0.2";
  front.cert = ca_->dir() + "/localhost.crt";
  front.key = ca_->dir() + "/localhost.key";
  start_relay({}, {}, front);
  MasqueH3Transport t(tls_);
  // Answers only for localhost on the relay's port; any other name or port yields nullopt.
  t.with_resolver([port = relay_->port()](std::string_view host, std::uint16_t p) -> std::optional<SocketAddr> {
    if (host == "localhost" && p == port) return SocketAddr{ip("127.0.0.2"), port};
    return std::nullopt;
  });
  auto r = runtime_->block_on(do_connect(&t, endpoint("localhost"), kToken));
  ASSERT_TRUE(r) << r.error();
  // The remote address is the resolver's answer, not the system's resolution of localhost.
  EXPECT_EQ((*r)->remote_ip(), ip("127.0.0.2"));
}

TEST_F(MasqueH3, HostsThatCannotBeServerNames) {
  start_relay();
  // A space and brackets around a DNS name both make the host unusable as a TLS server name.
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

TEST_F(MasqueH3, Ipv6LiteralHost) {
  H3Relay::Options front;
  front.listen = "::1";
  start_relay({}, {}, front);
  // Both the bare and the bracketed literal connect with no resolver set, to the relay listening
  // on ::1.
  for (const char* host : {"::1", "[::1]"}) {
    auto t = MasqueH3Transport(tls_);
    auto r = runtime_->block_on(do_connect(&t, endpoint(host), kToken));
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ((*r)->remote_ip(), ip("::1"));
    echo(**r, packet_of(500, 2));
  }
}

TEST_F(MasqueH3, AddressAssignmentDuringConnect) {
  struct Case {
    const char* name;
    Bytes before;
    std::vector<masque::AssignedAddress> assign;
    std::vector<IpNetwork> expected;
  };
  // Before the real assignment the relay sends a DATAGRAM capsule, an assignment of a loopback
  // address and a route advertisement, all in one stream chunk.
  Bytes early = capsule(masque::datagram_capsule(packet_of(60, 77)));
  auto unusable = capsule(masque::AddressAssignCapsule{{{0, ip("127.0.0.1"), 32}}});
  early.insert(early.end(), unusable.begin(), unusable.end());
  auto route = capsule(masque::RouteAdvertisementCapsule{{{ip("0.0.0.0"), ip("255.255.255.255"), 0}}});
  early.insert(early.end(), route.begin(), route.end());
  const Case cases[] = {
      {"datagram and unusable assignment first", early, {{0, ip("10.64.7.7"), 24}}, {*IpNetwork::parse("10.64.7.7/32")}},
      {"IPv6 only", {}, {{3, ip("fd00::5"), 64}}, {*IpNetwork::parse("fd00::5/128")}},
  };
  for (const auto& c : cases) {
    Script script;
    script.before_assign = c.before;
    script.assign_list = c.assign;
    start_relay(script);
    auto tunnel = connected();
    ASSERT_TRUE(tunnel) << c.name;
    EXPECT_EQ(tunnel->addresses(), c.expected) << c.name;
    // The DATAGRAM capsule that came before the address was dropped, not kept for recv.
    Bytes buf(2000);
    ASSERT_TRUE(send(*tunnel, packet_of(100, 1)));
    ASSERT_EQ(recv(*tunnel, buf).value_or(0), 100u) << c.name;
    // packet_of(100, 1) has 2 at index 1, while the early packet (tag 77) has 78, so this byte
    // shows which packet came back.
    EXPECT_EQ(buf[1], 2) << c.name;
  }
}

TEST_F(MasqueH3, MalformedCapsulesEndTheConnect) {
  Script endless;
  endless.assign = false;
  endless.endless_capsule = true;
  Script invalid;
  // A scripted capsule whose contents the client rejects as an invalid address assignment.
  invalid.before_assign = Bytes{0x01, 0x07, 0x00, 0x05, 1, 2, 3, 4, 32};
  Script truncated;
  // A scripted capsule shorter than its declared length; the stream then stops supplying bytes for
  // it.
  truncated.before_assign = Bytes{0x01, 0x04, 0x00, 0x04, 10, 64};
  const std::pair<Script, std::string> cases[] = {
      {endless, "io: capsule value of 4611686018427387903 bytes exceeds limit"},
      {invalid, "io: invalid capsule: ip version"},
      {truncated, "io: capsule value truncated"},
  };
  for (const auto& [script, text] : cases) {
    start_relay(script);
    auto r = connect();
    ASSERT_FALSE(r) << text;
    // The full display text is compared, so both the error kind and the message are fixed.
    EXPECT_EQ(r.error().display(), text);
  }
}

TEST_F(MasqueH3, CapsulesAndDatagramsOnAnEstablishedTunnel) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  Bytes buf(2000);
  // Starts from the bytes received during connect, so the sum below counts only what this test
  // adds.
  const auto rx_before = tunnel->stats().rx_bytes;

  // Datagrams for another request stream, another context or too short to parse are counted and skipped.
  const Bytes other_stream = masque::h3_datagram_payload(1, packet_of(50, 1));
  const Bytes other_context{0x00, 0x01, 0x45, 0x00};
  const Bytes cut{0x40};
  // None of these three may reach recv; they only add to rx_bytes.
  for (const auto& d : {other_stream, other_context, cut}) relay_->inject_datagram(d);
  // Two capsules in one chunk: an assignment and then a packet, read without a new chunk in between. A
  // DATAGRAM capsule of another context is dropped.
  Bytes control = capsule(masque::DatagramCapsule{{0x01, 0x45}});
  auto assign = capsule(masque::AddressAssignCapsule{{{0, ip("10.64.9.9"), 24}}});
  control.insert(control.end(), assign.begin(), assign.end());
  const Bytes p = packet_of(80, 4);
  auto packet = capsule(masque::datagram_capsule(p));
  auto second = capsule(masque::datagram_capsule(packet_of(81, 5)));
  control.insert(control.end(), packet.begin(), packet.end());
  control.insert(control.end(), second.begin(), second.end());
  relay_->inject(control);

  // The first packet delivered is the 80-byte one, after the other-context capsule was skipped and
  // the assignment applied.
  ASSERT_EQ(recv(*tunnel, buf).value_or(0), 80u);
  EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
  // The assignment in the middle of the chunk replaces the tunnel's addresses, reported as /32.
  EXPECT_EQ(tunnel->addresses(), (std::vector<IpNetwork>{*IpNetwork::parse("10.64.9.9/32")}));
  ASSERT_EQ(recv(*tunnel, buf).value_or(0), 81u);
  // Two, for the 80- and 81-byte packets; the dropped capsule of another context is not counted.
  EXPECT_EQ(tunnel->stats().stream_fallback_rx, 2u);
  // The injected datagrams may come before or after the stream bytes; a packet echoed now comes after both.
  echo(*tunnel, packet_of(120, 6));
  // rx_bytes counts every byte received, including the skipped datagrams and the whole control
  // chunk; 122 is the 120-byte echo plus its 2 prefix bytes.
  EXPECT_EQ(tunnel->stats().rx_bytes, rx_before + other_stream.size() + other_context.size() + cut.size() +
                                          control.size() + 122);

  // A capsule declaring too much ends the tunnel before its value arrives.
  relay_->inject(Bytes{0x00, 0x80, 0x01, 0x00, 0x10});
  auto r = recv(*tunnel, buf);
  ASSERT_FALSE(r);
  // The error comes from the declared length alone; recv does not wait for the value.
  EXPECT_EQ(r.error().display(), "io: capsule value of 65552 bytes exceeds limit");
}

TEST_F(MasqueH3, RelayClosingTheConnectionEndsTheTunnel) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  // Kept beyond the tunnel's connection so the test can check migrate() after the close.
  auto migrator = tunnel->migrator();
  // The recv is already waiting when the relay closes.
  std::optional<Result<std::size_t, TransportError>> pending;
  Bytes buf(2000);
  auto recv = runtime_->spawn(
      [](Tunnel* t, Bytes* b, auto* out) -> rt::awaitable<void> { out->emplace(co_await t->recv(*b)); }(
          tunnel.get(), &buf, &pending),
      "recv");
  // Gives the spawned recv time to start waiting before the relay closes the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  relay_->close_all();
  // Joining the task orders its write of `pending` before the reads below.
  ASSERT_TRUE(runtime_->block_on(rt::timeout(std::chrono::seconds(20), recv.join())));
  ASSERT_TRUE(pending.has_value());
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().kind, Kind::Unreachable);
  // After the close, send fails with the same kind as the pending recv did.
  auto s = send(*tunnel, packet_of(100, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Kind::Unreachable);
  auto m = runtime_->block_on(migrator->migrate());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::Unreachable);
}

TEST_F(MasqueH3, DroppingTheTunnelClosesTheConnection) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  // Held separately to show that the migrator can outlive the tunnel it came from.
  auto migrator = tunnel->migrator();
  EXPECT_EQ(relay_->live_connections(), 1u);
  tunnel.reset();
  // The relay hears the close at once, long before its idle timeout.
  EXPECT_TRUE(eventually([&] { return relay_->live_connections() == 0; }));
  // The migrator outlives the tunnel and acts on a closed connection.
  auto m = runtime_->block_on(migrator->migrate());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, Kind::Unreachable);
}

TEST_F(MasqueH3, MigrationKeepsTheTunnel) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  echo(*tunnel, packet_of(300, 1));
  // The relay sees one client address before migrating; after migrating the port must differ.
  const auto before = relay_->client_addresses();
  ASSERT_EQ(before.size(), 1u);
  for (int round = 0; round < 2; ++round) {
    auto m = runtime_->block_on(tunnel->migrator()->migrate());
    ASSERT_TRUE(m) << m.error();
    // Each round sends one packet that fits a DATAGRAM frame and one that needs a capsule over the
    // new path.
    echo(*tunnel, packet_of(1200, 2));
    echo(*tunnel, packet_of(5000, 3));
  }
  const auto after = relay_->client_addresses();
  ASSERT_EQ(after.size(), 1u);
  // The same single client entry, but on a new source port, shows the connection moved while the
  // tunnel stayed up.
  EXPECT_NE(after[0].port, before[0].port);

  // A relay that has gone away never validates the new path.
  relay_.reset();
  auto m = runtime_->block_on(tunnel->migrator()->migrate());
  ASSERT_FALSE(m);
  // With no relay, the new path is never validated and migrate fails by timing out.
  EXPECT_EQ(m.error().kind, Kind::HandshakeTimeout) << m.error();
}

// An ICMP port-unreachable as the kernel would send it for a datagram from `from` to `to`.
void send_icmp_port_unreachable(const SocketAddr& from, const SocketAddr& to) {
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(raw, 0);
  // 8-byte ICMP header, then a 20-byte IPv4 header and the first 8 bytes of the UDP header it
  // quotes.
  Bytes msg(8 + 20 + 8, 0);
  msg[0] = 3;  // destination unreachable
  msg[1] = 3;  // port unreachable
  auto* q = msg.data() + 8;  // the quoted IP header and the start of the UDP header
  // Quoted IPv4 header: version 4 with a 20-byte header, total length 28, TTL 64, protocol UDP.
  q[0] = 0x45;
  q[3] = 28;
  q[8] = 64;
  q[9] = IPPROTO_UDP;
  std::copy_n(from.ip.data(), 4, q + 12);
  std::copy_n(to.ip.data(), 4, q + 16);
  q[20] = from.port >> 8;
  q[21] = from.port & 0xff;
  q[22] = to.port >> 8;
  q[23] = to.port & 0xff;
  // UDP length of 8, a bare header with no payload.
  q[25] = 8;
  std::uint32_t sum = 0;
  // The ICMP checksum is the one's-complement sum of 16-bit big-endian words; the 36-byte message
  // has an even length, so i + 1 stays in range.
  for (std::size_t i = 0; i < msg.size(); i += 2) sum += std::uint32_t{msg[i]} << 8 | msg[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  msg[2] = static_cast<std::uint8_t>(~sum >> 8);
  msg[3] = static_cast<std::uint8_t>(~sum);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  // The ICMP goes to `from`, the address the quoted UDP datagram claims to have come from, so it
  // reaches the client's socket.
  std::copy_n(from.ip.data(), 4, reinterpret_cast<std::uint8_t*>(&dst.sin_addr));
  EXPECT_EQ(::sendto(raw, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
            static_cast<ssize_t>(msg.size()));
  ::close(raw);
}

TEST_F(MasqueH3, IcmpPortUnreachableDoesNotEndTheTunnel) {
  start_relay();
  auto tunnel = connected();
  ASSERT_TRUE(tunnel);
  const auto clients = relay_->client_addresses();
  ASSERT_EQ(clients.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    // The quoted datagram runs from the client to the relay, as if the relay's port had refused
    // the client's traffic.
    send_icmp_port_unreachable(clients[0], SocketAddr{ip("127.0.0.1"), relay_->port()});
    // An echo after each ICMP shows the tunnel still works after every one of the three.
    echo(*tunnel, packet_of(400, static_cast<std::uint8_t>(i)));
  }
}

TEST_F(MasqueH3, SixSecondDeadline) {
  struct Case {
    const char* name;
    Script script;
    H3Relay::Options front;
    bool wait_for_response;
  };
  Script silent;
  silent.never_answer = true;
  Script no_assign;
  no_assign.assign = false;
  no_assign.after_assign = capsule(masque::RouteAdvertisementCapsule{});
  Script unusable;
  // One loopback and one link-local address, which the client does not accept as tunnel addresses.
  unusable.assign_list = std::vector<masque::AssignedAddress>{{0, ip("127.0.0.1"), 32}, {0, ip("fe80::1"), 128}};
  H3Relay::Options no_settings;
  no_settings.send_settings = false;
  const Case cases[] = {
      {"relay never answers", silent, {}, false},
      {"only route advertisements", no_assign, {}, true},
      {"only unusable addresses", unusable, {}, true},
      {"relay never sends SETTINGS", {}, no_settings, false},
  };
  for (const auto& c : cases) {
    start_relay(c.script, {}, c.front);
    // Without SETTINGS the client never sends the request, so the predicate can only wait for the
    // relay to see a connection.
    const bool needs_request = !c.front.send_settings ? false : true;
    auto r = connect_past_deadline([&, wait = c.wait_for_response, needs_request] {
      if (!needs_request) return relay_->live_connections() > 0;
      // Cases whose relay does answer wait for the response to be sent; the others wait only for
      // the request.
      return wait ? core_->responses() > 0 : core_->requests() > 0;
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::HandshakeTimeout) << c.name << ": " << r.error();
  }
}

TEST_F(MasqueH3, IcmpEchoThroughTheRelaysTun) {
  for (bool datagrams : {true, false}) {
    // The relay's TUN device lives in its own namespace, which is removed when `ns` goes out of
    // scope at the end of each iteration.
    teskal::testing::NetNs ns("relay");
    RelayCore::Options core;
    core.forward = Forward::Tun;
    core.tun_netns = ns.name();
    H3Relay::Options front;
    front.datagrams = datagrams;
    start_relay({}, std::move(core), front);
    auto tunnel = connected();
    ASSERT_TRUE(tunnel);
    const IpAddr me = tunnel->addresses().at(0).addr;
    // The relay's side of the tunnel's address range, answered by the device inside the namespace.
    const IpAddr relay_side = ip("10.64.0.1");
    ASSERT_TRUE(send(*tunnel, icmp_echo(me, relay_side, 7)));
    Bytes buf(2000);
    bool replied = false;
    // Anything else the device sends (router solicitations and the like) is skipped.
    for (int i = 0; i < 20 && !replied; ++i) {
      auto n = recv(*tunnel, buf);
      ASSERT_TRUE(n) << n.error();
      // Skips anything shorter than an IPv4 header plus ICMP header, not IPv4 with a 20-byte
      // header, or not ICMP.
      if (*n < 28 || buf[0] != 0x45 || buf[9] != 1) continue;
      EXPECT_EQ(buf[20], 0) << "echo reply";
      EXPECT_EQ(IpAddr::v4({buf[12], buf[13], buf[14], buf[15]}), relay_side);
      EXPECT_EQ(IpAddr::v4({buf[16], buf[17], buf[18], buf[19]}), me);
      // Bytes 26 and 27 are the ICMP echo sequence field, which must carry back the 7 sent.
      EXPECT_EQ(buf[26] << 8 | buf[27], 7);
      replied = true;
    }
    EXPECT_TRUE(replied) << (datagrams ? "datagrams" : "capsules");
    const auto s = tunnel->stats();
    // In the capsule case the single echo request is the only capsule sent.
    EXPECT_EQ(s.stream_fallback_tx, datagrams ? 0u : 1u);
    // Torn down in this order because the relay refers to the core, and all of it goes before the
    // namespace is removed.
    tunnel.reset();
    relay_.reset();
    core_.reset();
  }
}

// A UDP port on loopback nothing is bound to right now.
std::uint16_t free_udp_port() {
  // Binding to port 0 lets the kernel choose a free port, read back with getsockname; the port is
  // released on close and is not held for the caller.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool udp_port_taken(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A bind that fails on this port is taken to mean another socket already holds it.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

TEST_F(MasqueH3, GtlsserverSpeaksHttp3ButNotConnectIp) {
  const auto port = free_udp_port();
  // Runs an external HTTP/3 server on the chosen port with the test CA's key and certificate.
  relay::PeerProcess server({"gtlsserver", "--quiet", "127.0.0.1", std::to_string(port), ca_->key(), ca_->cert()});
  // The server is ready once its port is bound; on failure its output is printed.
  ASSERT_TRUE(eventually([&] { return udp_port_taken(port); })) << server.output();
  MasqueH3Transport t(tls_);
  Endpoint ep;
  ep.transport = TransportKind::MasqueH3;
  ep.host = "127.0.0.1";
  ep.port = port;
  // On a paused clock: the answer comes from what the server sends, not from a time limit running out.
  rt::Runtime client(0);
  rt::Clock::pause();
  const auto started = rt::Clock::now();
  std::optional<ConnectResult> r;
  client.spawn([](MasqueH3Transport* tr, Endpoint e, std::optional<ConnectResult>* out) -> rt::awaitable<void> {
    out->emplace(co_await do_connect(tr, e, kToken));
  }(&t, ep, &r));
  // The 30 s bound only limits how long the loop runs; the clock stays paused throughout.
  const bool ended = client.run_until([&] { return r.has_value(); }, std::chrono::seconds(30));
  const auto waited = rt::Clock::now() - started;
  rt::Clock::resume();
  ASSERT_TRUE(ended) << "the connect waits on a timer";
  // Zero elapsed time on the paused clock shows that no timer decided the result.
  EXPECT_EQ(waited, rt::Duration::zero());
  ASSERT_FALSE(*r);
  // QUIC, TLS and HTTP/3 were completed: only the server's SETTINGS can tell that extended CONNECT is missing.
  EXPECT_EQ(r->error().kind, Kind::Unsupported) << r->error();
}

}  // namespace
}  // namespace teskal::transport::masque_h3
