#pragma once
// A device and a relay engine with fixed keys and a deterministic random source, so that a fuzz input
// replays the same way every time.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "transport/wireguard/wg_session.hpp"

namespace teskal::transport::wireguard::fuzz {

inline RandomFn counter_random() {
  auto state = std::make_shared<std::uint64_t>(0x9e3779b97f4a7c15ULL);
  return [state](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      *state ^= *state << 13;
      *state ^= *state >> 7;
      *state ^= *state << 17;
      b = static_cast<std::uint8_t>(*state);
    }
  };
}

inline Key fixed_key(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i * 31);
  return k;
}

struct FuzzPair {
  Key device_key = fixed_key(1);
  Key relay_key = fixed_key(2);
  Instant now{std::chrono::seconds(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  std::unique_ptr<Session> device, relay;
  std::vector<std::uint8_t> device_addr{10, 0, 0, 2, 0, 1}, relay_addr{10, 0, 0, 1, 0, 2};

  explicit FuzzPair(std::uint64_t handshake_limit = 100) {
    device = make(device_key, relay_key, handshake_limit);
    relay = make(relay_key, device_key, handshake_limit);
  }

  std::unique_ptr<Session> make(const Key& own, const Key& peer, std::uint64_t limit) {
    SessionConfig c;
    c.private_key = own;
    c.peer_public = x25519_public(peer);
    c.random = counter_random();
    c.wall_clock = [this] { return wall += std::chrono::seconds(1); };
    auto random = c.random;
    return std::make_unique<Session>(std::move(c), IndexAllocator(random),
                                     RateLimiter(x25519_public(own), limit, random), now);
  }

  static Action feed(Session& s, std::vector<std::uint8_t>& datagram, const std::vector<std::uint8_t>& from,
                     Instant now, std::span<std::uint8_t> out) {
    auto p = classify(datagram);
    if (!p) return Action::none();
    return s.decapsulate(*p, from, now, out);
  }
};

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "session broken: %s\n", what);
  std::abort();
}

// A packet from `from` must reach `to` intact.
inline void require_delivery(Session& from, Session& to, const std::vector<std::uint8_t>& to_addr, Instant now,
                             const char* what) {
  std::vector<std::uint8_t> packet(60, 0x11);
  packet[0] = 0x45;
  packet[2] = 0;
  packet[3] = 60;
  std::vector<std::uint8_t> out(data_message_size(packet.size()) + kMaxControlSize);
  auto a = from.encapsulate(packet, now, out);
  if (a.kind != Action::Kind::ToNetwork || classify(a.data)->type != MessageType::Data) fail(what);
  std::vector<std::uint8_t> datagram(a.data.begin(), a.data.end());
  std::array<std::uint8_t, kMaxControlSize> ctl{};
  auto got = FuzzPair::feed(to, datagram, to_addr, now, ctl);
  if (got.kind != Action::Kind::ToTunnel || !std::equal(got.data.begin(), got.data.end(), packet.begin(),
                                                        packet.end()))
    fail(what);
}

// Splits an input into records: one operation byte, a 16-bit little-endian length, then that many bytes (or
// fewer at the end). At most 64 records, so one input is bounded work.
struct Record {
  std::uint8_t op;
  std::span<const std::uint8_t> body;
};
inline std::vector<Record> records(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> out;
  std::size_t i = 0;
  while (i + 3 <= size && out.size() < 64) {
    std::uint8_t op = data[i];
    std::size_t len = data[i + 1] | std::size_t{data[i + 2]} << 8;
    i += 3;
    len = std::min(len, size - i);
    out.push_back({op, {data + i, len}});
    i += len;
  }
  return out;
}

}  // namespace teskal::transport::wireguard::fuzz
