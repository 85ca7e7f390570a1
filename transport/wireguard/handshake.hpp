#pragma once
// The Noise IKpsk2 handshake of WireGuard, both roles, as pure steps over message buffers. MACs are stamped
// and checked elsewhere (cookie.hpp); the session decides when each step runs. The connect-time retries and
// give-up are in wg.cpp (WgTunnel::handshake).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "transport/wireguard/cookie.hpp"
#include "transport/wireguard/crypto.hpp"

namespace teskal::transport::wireguard {

enum class WgError : std::uint8_t {
  BufferTooSmall,
  WrongIndex,
  WrongKey,
  ReplayedTimestamp,
  InvalidMac,
  InvalidAeadTag,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnexpectedPacket,
  InvalidCookie,
  DhFailure,
};

std::string_view error_text(WgError e);

using Tai64n = std::array<std::uint8_t, 12>;

// TAI64N label of a wall-clock time, the nanoseconds rounded down to 2^24 so that the timestamp does not
// reveal the sender's clock precisely.
Tai64n tai64n(std::chrono::system_clock::time_point t);

// What both roles precompute from the static keys of one device and one peer.
struct Identity {
  Key private_key;
  PublicKey public_key;
  PublicKey peer_public;
  Key static_shared;  // DH(own static, peer static)
  bool static_shared_ok = false;
  Key preshared;  // zero without one
  Hash hash_to_peer;  // transcript start when the peer responds
  Hash hash_to_us;    // transcript start when we respond

  Identity(const Key& private_key, const PublicKey& peer_public, const Key& preshared);
};

// The initiator's state between sending an initiation and its response.
struct Initiated {
  std::uint32_t local_index = 0;
  Key chaining;
  Hash hash{};
  Key ephemeral;
  Instant sent{};
};

// The responder's state after a valid initiation.
struct Consumed {
  std::uint32_t peer_index = 0;
  Key chaining;
  Hash hash{};
  PublicKey peer_ephemeral{};
  Tai64n timestamp{};
};

struct SessionKeys {
  Key send;
  Key recv;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// Each fills `out` (the whole message, MACs left zero) or the derived state.
Result<Initiated, WgError> create_initiation(const Identity& id, std::uint32_t local_index, const Key& ephemeral,
                                             const Tai64n& timestamp, std::span<std::uint8_t, 148> out);
Result<Consumed, WgError> consume_initiation(const Identity& id, std::span<const std::uint8_t, 148> msg);
Result<SessionKeys, WgError> create_response(const Identity& id, Consumed& state, std::uint32_t local_index,
                                             const Key& ephemeral, std::span<std::uint8_t, 92> out);
Result<SessionKeys, WgError> consume_response(const Identity& id, const Initiated& state,
                                              std::span<const std::uint8_t, 92> msg);

}  // namespace teskal::transport::wireguard
