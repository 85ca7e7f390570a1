#pragma once
// The WireGuard engine for one peer, without I/O: the owner feeds it datagrams, outgoing packets and the
// current time, and sends or delivers what it answers. Both handshake roles, transport data with replay
// protection, cookies under load, and the protocol timers. Not thread-safe: one owner drives it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "transport/wireguard/cookie.hpp"
#include "transport/wireguard/crypto.hpp"
#include "transport/wireguard/handshake.hpp"
#include "transport/wireguard/messages.hpp"
#include "transport/wireguard/replay.hpp"

namespace teskal::transport::wireguard {

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr Instant kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr Instant kRejectAfterTime = std::chrono::seconds(180);
inline constexpr Instant kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr Instant kRekeyTimeout = std::chrono::seconds(5);
inline constexpr Instant kKeepaliveTimeout = std::chrono::seconds(10);
// Largest handshake message the engine writes; an `out` buffer of this size suffices for everything but data.
inline constexpr std::size_t kMaxControlSize = kInitiationSize;

// What the engine asks its owner to do. `data` points into the buffer the owner passed in (or, for a
// decrypted packet, into the datagram itself).
struct Action {
  enum class Kind : std::uint8_t { None, ToNetwork, ToTunnel, Fail };
  Kind kind = Kind::None;
  std::span<std::uint8_t> data;
  WgError error{};

  static Action none() { return {}; }
  static Action network(std::span<std::uint8_t> d) { return {Kind::ToNetwork, d, {}}; }
  static Action tunnel(std::span<std::uint8_t> d) { return {Kind::ToTunnel, d, {}}; }
  static Action fail(WgError e) { return {Kind::Fail, {}, e}; }
};

// Hands out random local session indices.
class IndexAllocator {
 public:
  explicit IndexAllocator(RandomFn random = os_random) : random_(std::move(random)) {}
  std::uint32_t next();

 private:
  RandomFn random_;
};

struct SessionConfig {
  Key private_key;
  PublicKey peer_public{};
  std::optional<Key> preshared_key;
  std::uint16_t persistent_keepalive = 0;  // seconds; 0 = off
  RandomFn random = os_random;
  // The wall clock behind the handshake timestamps; empty = the system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

class Session {
 public:
  Session(SessionConfig config, IndexAllocator indices, RateLimiter limiter, Instant now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new initiation even when one is in flight; none when the keys cannot make one.
  Action force_handshake(Instant now, std::span<std::uint8_t> out);
  // A classified datagram from `source` (its address bytes, for cookies). Transport data is decrypted in
  // place; handshake answers go to `out` (kMaxControlSize bytes suffice).
  Action decapsulate(Packet packet, std::span<const std::uint8_t> source, Instant now, std::span<std::uint8_t> out);
  // One outgoing IP packet (empty = keep-alive); `out` needs data_message_size(packet.size()) bytes. Without
  // a usable session the answer is a handshake initiation or nothing.
  Action encapsulate(std::span<const std::uint8_t> packet, Instant now, std::span<std::uint8_t> out);
  // Runs the protocol timers; call a few times a second.
  Action update_timers(Instant now, std::span<std::uint8_t> out);

  // Set when the engine gave up on a handshake (connection expired); cleared by the next one it starts.
  bool handshake_expired() const { return expired_; }
  bool has_current_session() const { return current_ != nullptr; }
  // Round trip of the last handshake this side initiated and completed.
  std::optional<std::uint32_t> rtt_ms() const { return rtt_ms_; }
  const PublicKey& public_key() const { return id_.public_key; }

 private:
  struct Keypair;

  Action begin_handshake(Instant now, std::span<std::uint8_t> out, bool forced);
  Action seal(Keypair& kp, std::span<const std::uint8_t> packet, Instant now, std::span<std::uint8_t> out);
  Action on_initiation(Packet p, std::span<const std::uint8_t> source, Instant now, std::span<std::uint8_t> out);
  Action on_response(Packet p, std::span<const std::uint8_t> source, Instant now, std::span<std::uint8_t> out);
  Action on_cookie(Packet p, Instant now);
  Action on_data(Packet p, Instant now);
  Keypair* find(std::uint32_t local_index);
  bool usable(const Keypair* kp, Instant now) const;
  std::uint32_t fresh_index();
  void handshake_complete();
  void drop_keys();
  void sent_authenticated(Instant now, bool data);
  void received_authenticated(Instant now, bool data);

  SessionConfig config_;
  Identity id_;
  IndexAllocator indices_;
  RateLimiter limiter_;
  MacStamper stamper_;

  std::unique_ptr<Keypair> current_, previous_, next_;
  std::optional<Initiated> pending_;
  std::optional<Tai64n> last_timestamp_;  // greatest initiation timestamp taken from the peer

  // Timers, as points in time.
  Instant created_;
  std::optional<Instant> last_sent_, last_received_;
  std::optional<Instant> data_unanswered_since_;     // data sent, nothing received since
  std::optional<Instant> receive_unanswered_since_;  // data received, nothing sent since
  bool retransmitting_ = false;
  Instant attempts_began_{}, last_attempt_{}, jitter_{};
  std::optional<Instant> last_handshake_sent_;
  bool handshake_wanted_ = false;
  bool expired_ = false;
  std::optional<std::uint32_t> rtt_ms_;
};

}  // namespace teskal::transport::wireguard
