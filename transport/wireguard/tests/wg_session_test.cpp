#include "transport/wireguard/wg_session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <vector>

namespace teskal::transport::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An IPv4 packet of `total` bytes (header length field set, payload filled).
std::vector<std::uint8_t> ipv4(std::size_t total, std::uint8_t fill = 0x5a) {
  std::vector<std::uint8_t> p(total, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  return p;
}

Key random_key() {
  Key k;
  os_random(k.span());
  return k;
}

// A device and a relay, each with its own engine, talking through the test: nothing is delivered unless a
// test passes it on. Time and the wall clock move only when the test says.
struct Pair : ::testing::Test {
  Key device_key = random_key();
  Key relay_key = random_key();
  Instant now{seconds(1000)};
  std::chrono::system_clock::time_point wall{seconds(1'700'000'000)};
  std::array<std::uint8_t, 4> device_addr{10, 0, 0, 2}, relay_addr{10, 0, 0, 1};
  std::unique_ptr<Session> device, relay;

  void SetUp() override {
    device = make(device_key, relay_key, 25, 100);
    relay = make(relay_key, device_key, 0, 100);
  }

  std::unique_ptr<Session> make(const Key& own, const Key& peer, std::uint16_t keepalive, std::uint64_t limit) {
    SessionConfig c;
    c.private_key = own;
    c.peer_public = x25519_public(peer);
    c.persistent_keepalive = keepalive;
    // Each handshake a second later on the wall clock, so timestamps always grow.
    c.wall_clock = [this] { return wall += seconds(1); };
    return std::make_unique<Session>(std::move(c), IndexAllocator(), RateLimiter(x25519_public(own), limit), now);
  }

  // Copies the datagram in an action into owned bytes.
  static std::vector<std::uint8_t> bytes(const Action& a) { return {a.data.begin(), a.data.end()}; }

  Action feed(Session& to, std::vector<std::uint8_t>& datagram, std::span<std::uint8_t> out,
              std::span<const std::uint8_t> from) {
    auto p = classify(datagram);
    if (!p) return Action::fail(WgError::InvalidPacket);
    return to.decapsulate(*p, from, now, out);
  }
  Action to_relay(std::vector<std::uint8_t> d) { return feed(*relay, stash = std::move(d), relay_out, device_addr); }
  Action to_device(std::vector<std::uint8_t> d) { return feed(*device, stash = std::move(d), device_out, relay_addr); }

  // The device initiates, the relay answers, the device confirms with a keep-alive.
  void handshake() {
    auto init = device->force_handshake(now, device_out);
    ASSERT_EQ(init.kind, Action::Kind::ToNetwork);
    auto resp = to_relay(bytes(init));
    ASSERT_EQ(resp.kind, Action::Kind::ToNetwork);
    auto keepalive = to_device(bytes(resp));
    ASSERT_EQ(keepalive.kind, Action::Kind::ToNetwork);
    ASSERT_EQ(keepalive.data.size(), kDataMinSize);
    ASSERT_TRUE(device->has_current_session());
    ASSERT_EQ(to_relay(bytes(keepalive)).kind, Action::Kind::None);
    ASSERT_TRUE(relay->has_current_session());
  }

  // Sends one packet from one side and returns what the other delivers.
  Action send(Session& from, Session& to, const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> out(data_message_size(packet.size()));
    auto a = from.encapsulate(packet, now, out);
    if (a.kind != Action::Kind::ToNetwork) return a;
    auto& dst = &to == relay.get() ? relay_out : device_out;
    auto& src = &to == relay.get() ? device_addr : relay_addr;
    return feed(to, stash = bytes(a), dst, src);
  }

  std::vector<std::uint8_t> stash;
  std::array<std::uint8_t, kMaxControlSize> device_out{}, relay_out{};
};

TEST_F(Pair, HandshakeThenPacketsBothWaysWithPaddingRemoved) {
  handshake();
  for (std::size_t len : {20u, 21u, 1280u, 1419u}) {
    auto pkt = ipv4(len);
    auto got = send(*device, *relay, pkt);
    ASSERT_EQ(got.kind, Action::Kind::ToTunnel) << len;
    EXPECT_EQ(bytes(got), pkt);
    got = send(*relay, *device, pkt);
    ASSERT_EQ(got.kind, Action::Kind::ToTunnel) << len;
    EXPECT_EQ(bytes(got), pkt);
  }
  // IPv6 length is the payload length plus the fixed header.
  std::vector<std::uint8_t> v6(40 + 9, 0);
  v6[0] = 0x60;
  v6[5] = 9;
  auto got = send(*device, *relay, v6);
  ASSERT_EQ(got.kind, Action::Kind::ToTunnel);
  EXPECT_EQ(got.data.size(), v6.size());
}

TEST_F(Pair, RoundTripTimeIsTheInitiatorsWaitForTheResponse) {
  EXPECT_FALSE(device->rtt_ms());
  auto init = device->force_handshake(now, device_out);
  auto resp = to_relay(bytes(init));
  now += milliseconds(42);
  to_device(bytes(resp));
  EXPECT_EQ(device->rtt_ms(), 42u);
  EXPECT_FALSE(relay->rtt_ms());
}

TEST_F(Pair, ResponderSendsOnlyAfterTheInitiatorConfirms) {
  auto init = device->force_handshake(now, device_out);
  auto resp = to_relay(bytes(init));
  EXPECT_FALSE(relay->has_current_session());
  // Its packet is dropped, and it does not answer the handshake with one of its own right away.
  std::vector<std::uint8_t> out(256);
  EXPECT_EQ(relay->encapsulate(ipv4(20), now, out).kind, Action::Kind::None);
  // The device's first message makes the keys usable.
  ASSERT_EQ(to_device(bytes(resp)).kind, Action::Kind::ToNetwork);
  EXPECT_EQ(send(*device, *relay, ipv4(20)).kind, Action::Kind::ToTunnel);
  EXPECT_TRUE(relay->has_current_session());
}

TEST_F(Pair, RelayMayRekeyAndOldKeysStillDeliverInFlightPackets) {
  handshake();
  // A packet sealed on the old keys, still on its way.
  std::vector<std::uint8_t> in_flight(data_message_size(20));
  auto old = relay->encapsulate(ipv4(20), now, in_flight);
  ASSERT_EQ(old.kind, Action::Kind::ToNetwork);
  in_flight.resize(old.data.size());

  now += seconds(1);
  auto init = relay->force_handshake(now, relay_out);
  ASSERT_EQ(init.kind, Action::Kind::ToNetwork);
  auto resp = to_device(bytes(init));
  ASSERT_EQ(resp.kind, Action::Kind::ToNetwork);
  auto keepalive = to_relay(bytes(resp));
  ASSERT_EQ(keepalive.kind, Action::Kind::ToNetwork);
  ASSERT_EQ(to_device(bytes(keepalive)).kind, Action::Kind::None);

  EXPECT_EQ(to_device(in_flight).kind, Action::Kind::ToTunnel);
  EXPECT_EQ(send(*device, *relay, ipv4(60)).kind, Action::Kind::ToTunnel);
  EXPECT_EQ(send(*relay, *device, ipv4(60)).kind, Action::Kind::ToTunnel);
}

// Hostile or stale datagrams are refused and leave the session working.
TEST_F(Pair, RefusedDatagramsDoNotHurtTheSession) {
  auto init = device->force_handshake(now, device_out);
  auto first_init = bytes(init);
  auto resp = to_relay(bytes(init));
  auto first_resp = bytes(resp);
  auto keepalive = bytes(to_device(bytes(resp)));
  ASSERT_EQ(to_relay(keepalive).kind, Action::Kind::None);

  auto seal = [&] {
    std::vector<std::uint8_t> d(data_message_size(40));
    d.resize(device->encapsulate(ipv4(40), now, d).data.size());
    return d;
  };
  auto data = seal();
  auto fresh = seal();

  struct Case {
    const char* name;
    bool to_relay;
    std::vector<std::uint8_t> datagram;
    WgError error;
  };
  auto flip = [](std::vector<std::uint8_t> v, std::size_t at) {
    v[at] ^= 0x01;
    return v;
  };
  std::vector<Case> cases = {
      {"replayed initiation", true, first_init, WgError::ReplayedTimestamp},
      {"initiation with bad mac1", true, flip(first_init, mac1_offset(kInitiationSize)), WgError::InvalidMac},
      {"replayed response", false, first_resp, WgError::UnexpectedPacket},
      {"replayed data", true, data, WgError::DuplicateCounter},
      {"replayed keep-alive", true, keepalive, WgError::DuplicateCounter},
      {"data with unknown index", true, flip(data, kDataReceiver), WgError::WrongIndex},
      {"tampered data", true, flip(fresh, 20), WgError::InvalidAeadTag},
      {"data with a future counter", true, flip(data, kDataCounter + 3), WgError::InvalidAeadTag},
  };
  // Deliver the genuine data once so that its replay is a duplicate.
  ASSERT_EQ(to_relay(data).kind, Action::Kind::ToTunnel);
  for (auto& c : cases) {
    auto r = c.to_relay ? to_relay(c.datagram) : to_device(c.datagram);
    EXPECT_EQ(r.kind, Action::Kind::Fail) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name << ": " << error_text(r.error);
    ASSERT_EQ(send(*device, *relay, ipv4(30)).kind, Action::Kind::ToTunnel) << c.name;
    ASSERT_EQ(send(*relay, *device, ipv4(30)).kind, Action::Kind::ToTunnel) << c.name;
  }
  // A forgery does not use up the counter it claimed.
  EXPECT_EQ(to_relay(fresh).kind, Action::Kind::ToTunnel);
}

TEST_F(Pair, InitiationFromAnotherKeyIsRefused) {
  auto stranger = make(random_key(), relay_key, 0, 100);
  auto init = stranger->force_handshake(now, device_out);
  auto r = to_relay(bytes(init));
  ASSERT_EQ(r.kind, Action::Kind::Fail);
  EXPECT_EQ(r.error, WgError::WrongKey);
}

TEST_F(Pair, InnerPacketMustFitItsOwnLength) {
  handshake();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
  };
  auto claims = [](std::size_t real, std::size_t claimed) {
    auto p = ipv4(real);
    p[2] = static_cast<std::uint8_t>(claimed >> 8);
    p[3] = static_cast<std::uint8_t>(claimed);
    return p;
  };
  std::vector<Case> cases = {
      {"longer than the datagram", claims(20, 200)},
      {"shorter than an IPv4 header", claims(32, 12)},
      {"unknown IP version", std::vector<std::uint8_t>(24, 0x70)},
      {"too short for IPv6", std::vector<std::uint8_t>(30, 0x60)},
  };
  for (auto& c : cases) {
    auto r = send(*device, *relay, c.packet);
    EXPECT_EQ(r.kind, Action::Kind::Fail) << c.name;
    EXPECT_EQ(r.error, WgError::InvalidPacket) << c.name;
  }
  EXPECT_EQ(send(*device, *relay, ipv4(20)).kind, Action::Kind::ToTunnel);
}

TEST_F(Pair, UnderLoadTheResponderDemandsACookieFirst) {
  relay = make(relay_key, device_key, 0, 0);  // every handshake counts as load
  auto init = device->force_handshake(now, device_out);
  auto reply = to_relay(bytes(init));
  ASSERT_EQ(reply.kind, Action::Kind::ToNetwork);
  ASSERT_EQ(classify(reply.data)->type, MessageType::CookieReply);
  auto cookie = bytes(reply);
  ASSERT_EQ(to_device(cookie).kind, Action::Kind::None);
  // One cookie per message: the same reply again does not open.
  EXPECT_EQ(to_device(cookie).error, WgError::InvalidCookie);

  now += seconds(1);
  init = device->force_handshake(now, device_out);
  auto resp = to_relay(bytes(init));
  ASSERT_EQ(resp.kind, Action::Kind::ToNetwork);
  EXPECT_EQ(classify(resp.data)->type, MessageType::Response);

  // The cookie is bound to the sender's address.
  now += seconds(1);
  init = device->force_handshake(now, device_out);
  std::array<std::uint8_t, 4> elsewhere{192, 0, 2, 1};
  auto moved = feed(*relay, stash = bytes(init), relay_out, elsewhere);
  EXPECT_EQ(classify(moved.data)->type, MessageType::CookieReply);

  // And it goes stale after two minutes.
  now += seconds(121);
  init = device->force_handshake(now, device_out);
  EXPECT_EQ(classify(to_relay(bytes(init)).data)->type, MessageType::CookieReply);
}

TEST_F(Pair, CookieReplyForSomeoneElseIsRefused) {
  relay = make(relay_key, device_key, 0, 0);
  auto init = device->force_handshake(now, device_out);
  auto cookie = bytes(to_relay(bytes(init)));
  cookie[kCookieReceiver] ^= 1;
  EXPECT_EQ(to_device(cookie).error, WgError::WrongIndex);
}

// ---- Timers ----

// Runs the device's timers from now to now + `span` in 250 ms ticks; returns the types it sent, in order.
struct Timed : Pair {
  std::vector<std::string> run(Instant span, Session& s, bool stop_on_error = true) {
    std::vector<std::string> sent;
    const Instant end = now + span;
    std::array<std::uint8_t, kMaxControlSize> out{};
    while (now < end) {
      now += milliseconds(250);
      auto a = s.update_timers(now, out);
      if (a.kind == Action::Kind::Fail) {
        sent.push_back(std::string("error:") + std::string(error_text(a.error)));
        if (stop_on_error) break;
      }
      if (a.kind != Action::Kind::ToNetwork) continue;
      auto p = classify(a.data);
      sent.push_back(p->type == MessageType::Initiation ? "init" : a.data.size() == kDataMinSize ? "keepalive" : "?");
      last = bytes(a);
    }
    return sent;
  }
  std::vector<std::uint8_t> last;
};

TEST_F(Timed, UnansweredHandshakeIsRetriedEveryFiveSecondsAndExpiresAfterNinety) {
  auto init = device->force_handshake(now, device_out);
  ASSERT_EQ(init.kind, Action::Kind::ToNetwork);
  const Instant start = now;
  auto sent = run(seconds(100), *device);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "error:connection expired");
  sent.pop_back();
  // Retries come every 5 s plus up to a third of a second, until 90 s after the first attempt.
  EXPECT_GE(sent.size(), 16u);
  EXPECT_LE(sent.size(), 17u);
  for (auto& s : sent) EXPECT_EQ(s, "init");
  EXPECT_GE(now - start, seconds(90));
  EXPECT_LT(now - start, seconds(91));
  EXPECT_TRUE(device->handshake_expired());
  // Nothing more comes once it gave up.
  EXPECT_TRUE(run(seconds(60), *device).empty());
  // A new handshake clears the condition.
  device->force_handshake(now, device_out);
  EXPECT_FALSE(device->handshake_expired());
}

TEST_F(Timed, PersistentKeepaliveEvery25SecondsOfSilence) {
  handshake();
  auto sent = run(seconds(24), *device);
  EXPECT_TRUE(sent.empty());
  sent = run(seconds(2), *device);
  ASSERT_EQ(sent, std::vector<std::string>{"keepalive"});
  EXPECT_EQ(to_relay(last).kind, Action::Kind::None);
  // Traffic in either direction postpones it.
  now += seconds(20);
  ASSERT_EQ(send(*relay, *device, ipv4(20)).kind, Action::Kind::ToTunnel);
  sent = run(seconds(9), *device);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Timed, ReceivedDataIsAnsweredWithinTenSeconds) {
  handshake();
  ASSERT_EQ(send(*device, *relay, ipv4(20)).kind, Action::Kind::ToTunnel);
  auto sent = run(seconds(9), *relay);
  EXPECT_TRUE(sent.empty());
  sent = run(seconds(2), *relay);
  EXPECT_EQ(sent, std::vector<std::string>{"keepalive"});
}

TEST_F(Timed, InitiatorRenewsAfterTwoMinutesWhenSending) {
  handshake();
  now += seconds(119);
  ASSERT_EQ(send(*device, *relay, ipv4(20)).kind, Action::Kind::ToTunnel);
  EXPECT_TRUE(run(milliseconds(250), *device).empty());
  now += seconds(2);
  ASSERT_EQ(send(*device, *relay, ipv4(20)).kind, Action::Kind::ToTunnel);
  auto sent = run(milliseconds(250), *device);
  ASSERT_EQ(sent, std::vector<std::string>{"init"});
  // The responder of a session never renews it on age alone.
  now += seconds(10);
  ASSERT_EQ(send(*relay, *device, ipv4(20)).kind, Action::Kind::ToTunnel);
  EXPECT_TRUE(run(milliseconds(250), *relay).empty());
}

TEST_F(Timed, KeysAreRefusedAfterThreeMinutes) {
  handshake();
  std::vector<std::uint8_t> old(data_message_size(20));
  auto a = device->encapsulate(ipv4(20), now, old);
  old.resize(a.data.size());
  now += seconds(180);
  EXPECT_EQ(to_relay(old).error, WgError::NoCurrentSession);
  // Sending now starts a handshake instead of using the stale keys.
  std::vector<std::uint8_t> out(256);
  auto b = device->encapsulate(ipv4(20), now, out);
  ASSERT_EQ(b.kind, Action::Kind::ToNetwork);
  EXPECT_EQ(classify(b.data)->type, MessageType::Initiation);
}

TEST_F(Timed, SilenceAfterSendingDataStartsAHandshakeAfter15Seconds) {
  handshake();
  now += seconds(1);
  std::vector<std::uint8_t> out(256);
  ASSERT_EQ(device->encapsulate(ipv4(20), now, out).kind, Action::Kind::ToNetwork);
  auto sent = run(seconds(14), *device);
  EXPECT_TRUE(sent.empty());
  sent = run(seconds(1) + milliseconds(250), *device);
  EXPECT_EQ(sent, std::vector<std::string>{"init"});
}

TEST(WgTai64n, BigEndianSecondsThenCoarseNanoseconds) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1) + nanoseconds(0x1ffffff));
  auto a = tai64n(t);
  EXPECT_EQ(a[7], 0x0b);  // 2^62 + 10 + 1
  EXPECT_EQ(a[0], 0x40);
  EXPECT_EQ(a[8], 0x01);  // 0x1ffffff rounded down to 0x1000000
  EXPECT_EQ(a[9] | a[10] | a[11], 0);
  EXPECT_LT(tai64n(t), tai64n(t + milliseconds(17)));
}

}  // namespace
}  // namespace teskal::transport::wireguard
