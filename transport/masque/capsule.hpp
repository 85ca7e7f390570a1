#pragma once
// CONNECT-IP capsules and HTTP datagram payloads, shared by the HTTP/2 and HTTP/3 tunnels. Pure: no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "transport/masque/varint.hpp"

namespace teskal::transport::masque {

// Larger declared values are refused as soon as the length is readable, so a peer cannot make us buffer more.
inline constexpr std::uint64_t kMaxCapsuleValue = 65551;

inline constexpr std::uint64_t kCapsuleDatagram = 0;
inline constexpr std::uint64_t kCapsuleAddressAssign = 1;
inline constexpr std::uint64_t kCapsuleAddressRequest = 2;
inline constexpr std::uint64_t kCapsuleRouteAdvertisement = 3;

struct AssignedAddress {
  std::uint64_t request_id = 0;
  IpAddr address;
  std::uint8_t prefix_len = 0;
  friend bool operator==(const AssignedAddress&, const AssignedAddress&) = default;
};

struct IpAddressRange {
  IpAddr start;
  IpAddr end;
  std::uint8_t ip_protocol = 0;
  friend bool operator==(const IpAddressRange&, const IpAddressRange&) = default;
};

struct DatagramCapsule {
  std::vector<std::uint8_t> payload;  // context ID, then data
  friend bool operator==(const DatagramCapsule&, const DatagramCapsule&) = default;
};
struct AddressAssignCapsule {
  std::vector<AssignedAddress> addresses;
  friend bool operator==(const AddressAssignCapsule&, const AddressAssignCapsule&) = default;
};
struct AddressRequestCapsule {
  std::vector<AssignedAddress> addresses;
  friend bool operator==(const AddressRequestCapsule&, const AddressRequestCapsule&) = default;
};
struct RouteAdvertisementCapsule {
  std::vector<IpAddressRange> ranges;
  friend bool operator==(const RouteAdvertisementCapsule&, const RouteAdvertisementCapsule&) = default;
};
struct OtherCapsule {
  std::uint64_t type = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const OtherCapsule&, const OtherCapsule&) = default;
};

// The variant index equals the capsule type for the four known types.
using Capsule =
    std::variant<DatagramCapsule, AddressAssignCapsule, AddressRequestCapsule, RouteAdvertisementCapsule, OtherCapsule>;

struct CapsuleError {
  enum class Kind : std::uint8_t { TooLarge, Truncated, Invalid };
  Kind kind = Kind::Invalid;
  std::uint64_t length = 0;  // TooLarge: the declared value length
  std::string reason;        // Invalid

  static CapsuleError too_large(std::uint64_t len) { return {Kind::TooLarge, len, {}}; }
  static CapsuleError truncated() { return {Kind::Truncated, 0, {}}; }
  static CapsuleError invalid(std::string r) { return {Kind::Invalid, 0, std::move(r)}; }
  std::string display() const;
  friend bool operator==(const CapsuleError&, const CapsuleError&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const CapsuleError& e) { return os << e.display(); }

// Type, Length and Value of a capsule in wire form.
void encode_capsule(const Capsule& capsule, std::vector<std::uint8_t>& out);

// One capsule from the front of `buffer`, which loses its bytes; nothing (buffer unchanged) while the buffer
// does not hold a whole capsule. On an error nothing is consumed; the stream is then unusable.
Result<std::optional<Capsule>, CapsuleError> decode_capsule(std::vector<std::uint8_t>& buffer);

// The header of the capsule at the front of `bytes` once it is whole: nothing while more bytes are needed,
// TooLarge as soon as the declared length is readable and over the limit.
struct CapsuleHeader {
  std::uint64_t type = 0;
  std::size_t header_size = 0;
  std::size_t value_size = 0;
  std::size_t wire_size() const { return header_size + value_size; }
};
Result<std::optional<CapsuleHeader>, CapsuleError> peek_capsule(std::span<const std::uint8_t> bytes);
// Decodes a complete value of the given type, with the checks its type demands.
Result<Capsule, CapsuleError> parse_capsule_value(std::uint64_t type, std::span<const std::uint8_t> value);

// A Datagram capsule carrying one IP packet with context ID 0.
Capsule datagram_capsule(std::span<const std::uint8_t> packet);
// Appends what encode_capsule(datagram_capsule(packet)) would, without building the capsule first.
void write_datagram_capsule(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);
inline std::size_t datagram_capsule_size(std::size_t packet_len) {
  return varint_size(kCapsuleDatagram) + varint_size(packet_len + 1) + 1 + packet_len;
}

// HTTP/3 datagram: quarter stream ID, context ID 0, packet.
std::vector<std::uint8_t> h3_datagram_payload(std::uint64_t quarter_stream_id, std::span<const std::uint8_t> packet);
void write_h3_datagram_payload(std::uint64_t quarter_stream_id, std::span<const std::uint8_t> packet,
                               std::vector<std::uint8_t>& out);
struct H3Datagram {
  std::uint64_t quarter_stream_id = 0;
  std::uint64_t context_id = 0;
  std::span<const std::uint8_t> data;  // points into the parsed bytes
};
// Nothing when the bytes do not hold two complete varints.
std::optional<H3Datagram> parse_h3_datagram(std::span<const std::uint8_t> bytes) noexcept;

// The tunnel's own addresses from an address assignment: the first usable address of each family, as a
// host network (/32 or /128).
std::vector<IpNetwork> usable_addresses(std::span<const AssignedAddress> assigned);

// The pending bytes of a capsule stream (one direction of a request stream). Bytes are appended as they are
// read and leave from the front as whole capsules; storage is reused, so a steady flow of packets costs no
// allocation.
class CapsuleStream {
 public:
  CapsuleStream() = default;
  explicit CapsuleStream(std::size_t capacity) { buf_.reserve(capacity); }

  // Room for at least `n` more bytes at the end; commit() makes the first `k` of them pending.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t k) { tail_ += k; }
  void append(std::span<const std::uint8_t> bytes);

  std::size_t size() const noexcept { return tail_ - head_; }
  bool empty() const noexcept { return head_ == tail_; }
  std::span<const std::uint8_t> pending() const noexcept { return {buf_.data() + head_, tail_ - head_}; }

  // Like decode_capsule on the pending bytes.
  Result<std::optional<Capsule>, CapsuleError> next();

  // What an established tunnel makes of one capsule.
  struct Event {
    enum class Kind : std::uint8_t { Packet, Addresses, Dropped };
    Kind kind = Kind::Dropped;
    std::size_t length = 0;            // Packet: bytes written into the caller's buffer
    std::vector<IpNetwork> addresses;  // Addresses: the tunnel's new address list, possibly empty
  };
  // Decodes the next capsule and handles it as an established tunnel does: a Datagram with context ID 0 is
  // copied into `packet` (cut to its size), an address assignment gives the new address list, everything
  // else (including a Datagram with another or an unreadable context ID) is dropped. Nothing when no whole
  // capsule is pending.
  Result<std::optional<Event>, CapsuleError> receive(std::span<std::uint8_t> packet);

 private:
  void consume(std::size_t n) noexcept;

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace teskal::transport::masque
