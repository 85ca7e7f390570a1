#pragma once
// The four WireGuard message formats on the wire (little-endian integers) and their classification.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace teskal::transport::wireguard {

enum class MessageType : std::uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Data = 4 };

// Initiation: type, sender index, ephemeral, encrypted static, encrypted timestamp, mac1, mac2.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
// Response: type, sender index, receiver index, ephemeral, encrypted empty payload, mac1, mac2.
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;
// Cookie reply: type, receiver index, nonce, encrypted cookie.
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieSealed = 32;
// Transport data: type, receiver index, counter, encrypted packet (padded to 16 bytes) and its tag.
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataReceiver = 4, kDataCounter = 8;
inline constexpr std::size_t kDataMinSize = kDataHeaderSize + 16;  // a keep-alive
inline constexpr std::size_t kDataOverhead = kDataHeaderSize + 16;
inline constexpr std::size_t kPadding = 16;

// Handshake messages end with mac1 and mac2.
constexpr std::size_t mac1_offset(std::size_t message_size) { return message_size - 32; }
constexpr std::size_t mac2_offset(std::size_t message_size) { return message_size - 16; }

// Size of the transport-data message that carries a packet of `len` bytes.
constexpr std::size_t data_message_size(std::size_t len) {
  return kDataOverhead + (len + kPadding - 1) / kPadding * kPadding;
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A datagram recognised as a WireGuard message. `bytes` is the whole datagram; the session may decrypt a
// transport-data message in place.
struct Packet {
  MessageType type;
  std::span<std::uint8_t> bytes;
};

// The type is a 32-bit little-endian word, so the three reserved bytes must be zero; handshake messages have
// one exact size, transport data at least the size of a keep-alive.
inline std::optional<Packet> classify(std::span<std::uint8_t> datagram) {
  if (datagram.size() < 4) return std::nullopt;
  switch (load_le32(datagram.data())) {
    case 1:
      if (datagram.size() == kInitiationSize) return Packet{MessageType::Initiation, datagram};
      break;
    case 2:
      if (datagram.size() == kResponseSize) return Packet{MessageType::Response, datagram};
      break;
    case 3:
      if (datagram.size() == kCookieReplySize) return Packet{MessageType::CookieReply, datagram};
      break;
    case 4:
      if (datagram.size() >= kDataMinSize) return Packet{MessageType::Data, datagram};
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace teskal::transport::wireguard
