#pragma once
// IP addresses and networks. IPv4 sorts before IPv6; within a family addresses sort by their bytes.
// Text forms: dotted decimal for IPv4, RFC 5952 for IPv6 (glibc's inet_ntop does not follow it).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace teskal {

enum class IpFamily : std::uint8_t { V4 = 4, V6 = 6 };

class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(std::array<std::uint8_t, 4>{a, b, c, d});
  }
  static IpAddr v4(const std::array<std::uint8_t, 4>& b);
  static IpAddr v6(const std::array<std::uint8_t, 16>& b);
  static IpAddr unspecified(IpFamily f) { return f == IpFamily::V4 ? IpAddr{} : v6({}); }

  // Strict parse: IPv4 as four decimal numbers 0-255 without leading zeros; IPv6 as RFC 4291 section 2.2
  // (compressed and embedded-IPv4 forms); no brackets, zones, ports or prefixes.
  static std::optional<IpAddr> parse(std::string_view text);
  static std::optional<IpAddr> parse_v4(std::string_view text);
  static std::optional<IpAddr> parse_v6(std::string_view text);

  IpFamily family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == IpFamily::V4; }
  bool is_v6() const noexcept { return family_ == IpFamily::V6; }
  // Four bytes for IPv4, sixteen for IPv6.
  std::size_t size() const noexcept { return is_v4() ? 4 : 16; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  // Always 16 bytes; an IPv4 address occupies the first four, the rest is zero.
  const std::array<std::uint8_t, 16>& raw() const noexcept { return bytes_; }
  std::array<std::uint8_t, 4> v4_bytes() const noexcept { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  // Host-order value of an IPv4 address.
  std::uint32_t v4_u32() const noexcept {
    return std::uint32_t{bytes_[0]} << 24 | std::uint32_t{bytes_[1]} << 16 | std::uint32_t{bytes_[2]} << 8 | bytes_[3];
  }
  bool is_unspecified() const noexcept;
  bool is_loopback() const noexcept;

  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) noexcept {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    for (std::size_t i = 0; i < 16; ++i)
      if (auto c = a.bytes_[i] <=> b.bytes_[i]; c != 0) return c;
    return std::strong_ordering::equal;
  }

 private:
  IpFamily family_ = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

// An address with a prefix length (0-32 for IPv4, 0-128 for IPv6). Host bits are kept as given.
struct IpNetwork {
  IpAddr addr;
  std::uint8_t prefix = 0;

  static std::optional<IpNetwork> make(const IpAddr& a, unsigned prefix);
  // "address/prefix" with a plain decimal prefix.
  static std::optional<IpNetwork> parse(std::string_view text);
  bool contains(const IpAddr& a) const noexcept;
  std::string to_string() const;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
  friend auto operator<=>(const IpNetwork&, const IpNetwork&) = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  // Fills a sockaddr_in or sockaddr_in6; returns its length.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const IpAddr& a) { return os << a.to_string(); }
inline std::ostream& operator<<(std::ostream& os, const IpNetwork& n) { return os << n.to_string(); }
inline std::ostream& operator<<(std::ostream& os, const SocketAddr& s) { return os << s.to_string(); }

}  // namespace teskal
