#pragma once
// MAC1/MAC2 and cookies. The receiving side checks MAC1 on every handshake message (keyed on its own public
// key, so only someone who knows that key can make it do X25519 work) and, when handshakes arrive faster
// than its limit, demands a valid MAC2 and answers the rest with an encrypted cookie bound to the sender's
// address. The sending side stamps MAC1 and, while it holds a fresh cookie, MAC2.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/wireguard/crypto.hpp"

namespace teskal::transport::wireguard {

// Monotonic time given to the engine by its owner (nanoseconds since an arbitrary start).
using Instant = std::chrono::nanoseconds;

inline constexpr Instant kCookieRefreshTime = std::chrono::seconds(120);

class RateLimiter {
 public:
  enum class Verdict : std::uint8_t { Accept, Drop, SendCookie };

  // `limit`: handshake messages per second taken without a cookie.
  RateLimiter(const PublicKey& own_public, std::uint64_t limit, RandomFn random = os_random);

  // Checks a whole handshake message (initiation or response) from `source` (its address bytes).
  Verdict verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source, Instant now);
  // Writes the 64-byte cookie reply to `message` into `out` and returns it.
  std::span<std::uint8_t> cookie_reply(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                                       Instant now, std::span<std::uint8_t, 64> out);

 private:
  Mac cookie_for(std::span<const std::uint8_t> source, Instant now);

  Key mac1_key_;
  Key cookie_key_;
  std::uint64_t limit_;
  RandomFn random_;
  Key secret_;
  std::optional<Instant> secret_born_;
  Instant window_start_{};
  std::uint64_t count_ = 0;
};

// The sending side's MAC state for one peer.
class MacStamper {
 public:
  explicit MacStamper(const PublicKey& peer_public);

  // Fills mac1 and mac2 of a handshake message that is otherwise complete.
  void stamp(std::span<std::uint8_t> message, Instant now);
  // Takes the cookie out of a cookie reply for the last stamped message; false when it does not open.
  bool consume_cookie_reply(std::span<const std::uint8_t, 64> reply, Instant now);

 private:
  Key mac1_key_;
  Key cookie_key_;
  std::optional<Mac> last_mac1_;
  SecretArray<kMacLen> cookie_;
  std::optional<Instant> cookie_born_;
};

}  // namespace teskal::transport::wireguard
