// The HTTP/2 transport against a CONNECT-IP relay on another HTTP/2 stack (python3-h2 and Python's TLS): what
// our own relay never does (several SETTINGS frames, odd DATA framing, tiny windows) the client must still cope
// with.

#include <gtest/gtest.h>

#include <numeric>

#include "common/rt/runtime.hpp"
#include "tools/relay/test_peers.hpp"
#include "tools/testing/netns.hpp"
#include "transport/masque_h2/masque_h2.hpp"
#include "transport/tls/settings.hpp"

// A namespace of its own: the unity build compiles this file with the transport's other tests.
namespace teskal::transport::masque_h2::interop {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = TransportError::Kind;
using ConnectResult = Result<std::unique_ptr<Tunnel>, TransportError>;

constexpr const char* kToken = "interop-token";
// Only bounds a wait that must end: the relay's start, its lines, a packet's way back, a closed connection.
constexpr auto kPatience = std::chrono::seconds(30);

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

Bytes packet_of(std::size_t n, std::uint8_t tag) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), tag);
  p[0] = 0x45;
  return p;
}

rt::awaitable<ConnectResult> do_connect(MasqueH2Transport* t, Endpoint ep) {
  auto creds = Credentials::token(SecretString(kToken));
  co_return co_await t->connect(ep, creds);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MasqueH2Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!teskal::testing::enter_private_netns()) GTEST_SKIP() << "needs root for a private network namespace";
    runtime_ = std::make_unique<rt::Runtime>(2);
    ca_ = std::make_unique<relay::TestCa>();
    auto cfg = tls::client_config(tls::RootStore::from_pem(ca_->ca_pem()), "h2");
    ASSERT_TRUE(cfg);
    tls_ = *cfg;
  }

  void TearDown() override {
    if (rt::Clock::paused()) rt::Clock::resume();
  }

  void start_relay(std::vector<std::string> options) {
    relay_.reset();
    port_ = relay::free_tcp_port();
    std::vector<std::string> argv = {"/usr/bin/python3", TESKAL_PYH2_RELAY, "--port", std::to_string(port_),
                                     "--cert", ca_->cert(), "--key", ca_->key(), "--token", kToken};
    argv.insert(argv.end(), options.begin(), options.end());
    relay_ = std::make_unique<relay::PeerProcess>(argv);
    ASSERT_TRUE(relay_says("listening on")) << "the relay did not start (python3-h2 missing?):\n" << relay_->output();
  }

  bool relay_says(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (relay_->output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  MasqueH2Transport transport() const {
    MasqueH2Transport t(tls_);
    t.with_resolver([port = port_](std::string_view host, std::uint16_t) -> std::optional<SocketAddr> {
      if (host == "relay.test") return SocketAddr{ip("127.0.0.1"), port};
      return std::nullopt;
    });
    return t;
  }

  Endpoint endpoint() const {
    Endpoint ep;
    ep.transport = TransportKind::MasqueH2;
    ep.host = "relay.test";
    ep.port = port_;
    return ep;
  }

  // The transport's own 6-second deadline stands still meanwhile: on a busy machine a connect that would
  // succeed must not become a timeout (the deadline has its own test on the paused clock).
  ConnectResult connect() {
    auto t = transport();
    rt::Clock::pause();
    auto r = runtime_->block_on(do_connect(&t, endpoint()));
    rt::Clock::resume();
    return r;
  }

  // Sends each packet, then expects each back, whole and in order (the relay echoes).
  void echo(Tunnel& tunnel, const std::vector<Bytes>& packets, const std::string& name) {
    auto bad = runtime_->block_on([](Tunnel* t, const std::vector<Bytes>* ps) -> rt::awaitable<std::string> {
      for (const auto& p : *ps)
        if (auto s = co_await t->send(p); !s) co_return "send: " + s.error().display();
      Bytes buf(2000);
      for (std::size_t i = 0; i < ps->size(); ++i) {
        auto r = co_await rt::timeout(kPatience, t->recv(buf));
        if (!r) co_return "packet " + std::to_string(i) + " did not come back";
        if (!*r) co_return "recv: " + r->error().display();
        if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r), (*ps)[i].begin(), (*ps)[i].end()))
          co_return "packet " + std::to_string(i) + " came back altered";
      }
      co_return "";
    }(&tunnel, &packets));
    EXPECT_EQ(bad, "") << name << "\n" << relay_->output();
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<relay::TestCa> ca_;
  std::shared_ptr<const tls::ClientConfig> tls_;
  std::unique_ptr<relay::PeerProcess> relay_;
  std::uint16_t port_ = 0;
};

TEST_F(MasqueH2Interop, PingThroughTheTunnel) {
  start_relay({"--tun", "tkpy0"});
  auto tunnel = connect();
  ASSERT_TRUE(tunnel) << tunnel.error() << "\n" << relay_->output();
  // The relay found the request head exactly as sent: method, protocol, scheme, path, authority, headers.
  EXPECT_NE(relay_->output().find("request 200 ok authority=relay.test:" + std::to_string(port_)), std::string::npos)
      << relay_->output();
  EXPECT_EQ((*tunnel)->addresses(),
            (std::vector<IpNetwork>{*IpNetwork::parse("10.64.0.2/32"), *IpNetwork::parse("fd00:64::2/128")}));
  const IpAddr me = ip("10.64.0.2");
  const IpAddr far = ip("10.64.0.1");
  ASSERT_TRUE(runtime_->block_on((*tunnel)->send(relay::icmp_echo(me, far, 9))));
  Bytes buf(2000);
  // The relay's device may send other things (router solicitations); only the echo reply counts.
  for (int i = 0; i < 20; ++i) {
    auto r = runtime_->block_on(rt::timeout(kPatience, (*tunnel)->recv(buf)));
    ASSERT_TRUE(r) << "no echo reply\n" << relay_->output();
    ASSERT_TRUE(*r) << r->error();
    if (**r < 28 || buf[0] != 0x45 || buf[9] != 1) continue;
    EXPECT_EQ(buf[20], 0) << "echo reply";
    EXPECT_EQ(IpAddr::v4({buf[12], buf[13], buf[14], buf[15]}), far);
    EXPECT_EQ(IpAddr::v4({buf[16], buf[17], buf[18], buf[19]}), me);
    EXPECT_EQ(buf[26] << 8 | buf[27], 9);
    return;
  }
  FAIL() << "no echo reply";
}

// Capsules cut across DATA frames at every kind of boundary (inside a type or a length, between capsules, one
// TLS record each), among capsules the tunnel has no use for, some longer than a frame and than a read.
TEST_F(MasqueH2Interop, CapsulesCutAnywhereAmongUnknownOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"unknown capsules, whole frames", {"--unknown", "--large"}},
      {"one-byte frames", {"--unknown", "--cut", "1"}},
      {"odd cuts", {"--unknown", "--large", "--cut", "3,1,4,1,5,9,2,6,5,3,5,8,9,7,9,3,2,3,8,4,6,2,6,43,383,1028"}},
  };
  // Lengths that take one and two bytes to encode, and a packet that is one byte long.
  const std::vector<Bytes> packets = {packet_of(1, 1), packet_of(62, 2), packet_of(63, 3), packet_of(300, 4),
                                      packet_of(1280, 5), packet_of(1, 6)};
  for (const auto& c : cases) {
    start_relay(c.options);
    auto tunnel = connect();
    ASSERT_TRUE(tunnel) << c.name << ": " << tunnel.error() << "\n" << relay_->output();
    EXPECT_EQ((*tunnel)->addresses().size(), 2u) << c.name;
    echo(**tunnel, packets, c.name);
  }
}

// The relay's initial stream window bounds every DATA frame the client sends; what the relay hands back must let
// the rest through, also past the connection's own window.
TEST_F(MasqueH2Interop, SmallInitialWindow) {
  struct Case {
    std::uint32_t window;
    int packets;
  };
  const Case cases[] = {{1, 1}, {100, 20}, {2147483647, 200}};
  for (const auto& c : cases) {
    const auto name = "window " + std::to_string(c.window);
    start_relay({"--window", std::to_string(c.window)});
    auto tunnel = connect();
    ASSERT_TRUE(tunnel) << name << ": " << tunnel.error() << "\n" << relay_->output();
    std::vector<Bytes> packets;
    for (int i = 0; i < c.packets; ++i) packets.push_back(packet_of(1280, static_cast<std::uint8_t>(i)));
    echo(**tunnel, packets, name);
    // The relay printed a line per packet before it sent it back, with the largest DATA frame seen so far.
    const auto out = relay_->output();
    EXPECT_EQ(count_of(out, "datagram 1280 "), static_cast<std::size_t>(c.packets)) << name;
    const auto last = out.rfind("largest-frame ");
    ASSERT_NE(last, std::string::npos) << name;
    const auto largest = std::stoul(out.substr(last + 14));
    EXPECT_LE(largest, std::min<std::uint32_t>(c.window, 16384)) << name;
  }
}

// Extended CONNECT counts from whichever SETTINGS frame allows it, as long as it came before the client gave up
// on it; a relay that never allows it is still told apart from one that is merely slow to say so.
TEST_F(MasqueH2Interop, ExtendedConnectAllowedInALaterSettingsFrame) {
  struct Case {
    const char* settings;
    bool connects;
  };
  const Case cases[] = {
      {"second", true},      // a second frame in the same write as the first
      {"after-ping", true},  // a second frame only once the client asked (but before the answer)
      {"never", false},
  };
  for (const auto& c : cases) {
    start_relay({"--settings", c.settings});
    auto r = connect();
    if (c.connects) {
      ASSERT_TRUE(r) << c.settings << ": " << r.error() << "\n" << relay_->output();
      echo(**r, {packet_of(100, 1)}, c.settings);
    } else {
      ASSERT_FALSE(r) << c.settings;
      EXPECT_EQ(r.error().kind, Kind::Unsupported) << c.settings << ": " << r.error();
      EXPECT_EQ(relay_->output().find("request"), std::string::npos) << "a request was sent";
    }
  }
}

// A relay that allows nothing and then falls silent: the connect waits for its answer only until its own
// deadline, then closes what it opened.
TEST_F(MasqueH2Interop, SilentRelayAfterSettingsMeetsTheDeadline) {
  start_relay({"--settings", "mute"});
  auto t = transport();
  std::optional<ConnectResult> result;
  rt::Runtime client(0);
  rt::Clock::pause();
  client.spawn(
      [](MasqueH2Transport* tr, Endpoint ep, std::optional<ConnectResult>* out) -> rt::awaitable<void> {
        out->emplace(co_await do_connect(tr, ep));
      }(&t, endpoint(), &result),
      "connect");
  // The client asked whether more settings are coming; the relay holds the answer.
  const auto asked = [&] { return relay_->output().find("ping held") != std::string::npos; };
  ASSERT_TRUE(client.run_until(asked, kPatience)) << relay_->output();
  rt::Clock::advance(std::chrono::milliseconds(5900));
  client.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(result.has_value()) << "gave up before 6 s";
  rt::Clock::advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(client.run_until([&] { return result.has_value(); }, kPatience));
  rt::Clock::resume();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, Kind::HandshakeTimeout) << result->error();
  const auto closed = [&] { return relay_->output().find("connection closed") != std::string::npos; };
  EXPECT_TRUE(client.run_until(closed, kPatience)) << relay_->output();
}

}  // namespace
}  // namespace teskal::transport::masque_h2::interop
