// Our engine against wireguard-go, a WireGuard implementation nobody here wrote, in both roles.

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/rt/runtime.hpp"
#include "tools/testing/netns.hpp"
#include "tools/wg/engine_peer.hpp"
#include "tools/wg/icmp.hpp"
#include "tools/wg/wg_go.hpp"
#include "transport/wireguard/wg.hpp"

namespace teskal::transport::wireguard {
namespace {

using namespace std::chrono_literals;

// Each fixture gets a fresh private key from OS randomness, so every test uses new identities on
// both sides.
Key random_key() {
  Key k;
  os_random(k.span());
  return k;
}

// Writes connect's result through out, because block_on here runs an awaitable<void>.
rt::awaitable<void> run_connect(WgTransport* t, const Endpoint* ep, const Credentials* c,
                                std::optional<Result<std::unique_ptr<Tunnel>, TransportError>>* out) {
  *out = co_await t->connect(*ep, *c);
}
rt::awaitable<void> ping(Tunnel* t, std::optional<std::string>* failure) {
  const auto ours = IpAddr::v4(10, 66, 0, 2), theirs = IpAddr::v4(10, 66, 0, 1);
  std::array<std::uint8_t, 2048> buf{};
  // Up to three requests are sent; the first matching reply ends the coroutine with an empty
  // failure, and a request whose ten seconds pass without one moves on to the next sequence
  // number.
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    auto request = testing::icmp_echo_request(ours, theirs, 0x7e57, seq);
    if (auto s = co_await t->send(request); !s) {
      *failure = "send: " + s.error().display();
      co_return;
    }
    // Anything else (a keep-alive) is skipped; the reply must come within seconds (wireguard-go on a busy
    // machine may take its time).
    auto until = rt::Clock::now() + 10s;
    while (rt::Clock::now() < until) {
      auto n = co_await rt::timeout(until - rt::Clock::now(), t->recv(buf));
      // An empty outer result means the wait timed out and ends only this attempt; an error inside
      // it ends the whole ping.
      if (!n) break;
      if (!*n) {
        *failure = "recv: " + n->error().display();
        co_return;
      }
      // Only the first **n bytes of buf hold the packet; source, identifier 0x7e57 and sequence
      // must all match.
      if (testing::is_icmp_echo_reply(std::span(buf).first(**n), theirs, 0x7e57, seq)) {
        *failure = "";
        co_return;
      }
    }
  }
  *failure = "no echo reply";
}

// This process in a private namespace, the wireguard-go host in another, a veth pair between them.
struct WgInterop : ::testing::Test {
  Key ours = random_key();
  Key theirs = random_key();
  std::unique_ptr<testing::NetNs> relay_ns;

  void SetUp() override {
    if (!testing::wireguard_go_available()) GTEST_SKIP() << "needs root, ip, wireguard-go and wg";
    ASSERT_TRUE(testing::enter_private_netns());
    relay_ns = std::make_unique<testing::NetNs>("wgr");
    testing::veth_pair("", "tkv0", "192.168.77.1/24", relay_ns->name(), "tkv1", "192.168.77.2/24");
  }
};

TEST_F(WgInterop, OurInitiatorPingsThroughWireguardGo) {
  testing::WgGoPeer peer({.netns = relay_ns->name(),
                          .address = "10.66.0.1/24",
                          .private_key = theirs,
                          .peer_public = x25519_public(ours),
                          .allowed_ips = "10.66.0.2/32",
                          .listen_port = 51820});
  // One worker thread, as in the runtimes sized by worker count elsewhere.
  rt::Runtime rt(1);
  WgTransport transport;
  Endpoint ep{.transport = TransportKind::Wg,
              .host = "192.168.77.2",
              .port = 51820,
              .wg_public_key = base64_encode(x25519_public(theirs))};
  // The credential is our private key in base64; the endpoint carries the peer's public key in the
  // same encoding.
  auto creds = Credentials::wg_key(SecretString(base64_encode(ours.span())));
  std::optional<Result<std::unique_ptr<Tunnel>, TransportError>> connected;
  rt.block_on(run_connect(&transport, &ep, &creds, &connected));
  ASSERT_TRUE(connected->ok()) << connected->error() << "\n" << peer.log();
  auto& tunnel = *connected->value();
  // An rtt is already present once connect returns.
  EXPECT_TRUE(tunnel.stats().rtt_ms.has_value());

  std::optional<std::string> failure;
  rt.block_on(ping(&tunnel, &failure));
  // Safe to dereference, because ping sets failure on every path.
  EXPECT_EQ(*failure, "") << peer.show() << peer.log();
}

TEST_F(WgInterop, WireguardGoInitiatesAndOurResponderAnswersItsPing) {
  testing::EnginePeer responder(ours, x25519_public(theirs),
                                {.bind = {IpAddr::v4(192, 168, 77, 1), 51820},
                                 .on_packet = testing::icmp_echo_reply_for});
  testing::WgGoPeer peer({.netns = relay_ns->name(),
                          .address = "10.66.0.1/24",
                          .private_key = theirs,
                          .peer_public = x25519_public(ours),
                          .allowed_ips = "10.66.0.2/32",
                          .endpoint = SocketAddr{IpAddr::v4(192, 168, 77, 1), 51820}});
  auto r = testing::run(relay_ns->exec({"ping", "-c", "3", "-i", "0.3", "-w", "10", "10.66.0.2"}));
  EXPECT_EQ(r.exit_code, 0) << r.output << peer.show() << peer.log();
  // A session and at least one delivered packet show that wireguard-go's handshake reached our
  // engine and its echo requests came through.
  EXPECT_TRUE(responder.has_session());
  EXPECT_FALSE(responder.packets().empty());
}

}  // namespace
}  // namespace teskal::transport::wireguard
