#include "common/ip.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace teskal {

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& b) {
  IpAddr a;
  a.family_ = IpFamily::V4;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddr a;
  a.family_ = IpFamily::V6;
  a.bytes_ = b;
  return a;
}

bool IpAddr::is_unspecified() const noexcept {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

bool IpAddr::is_loopback() const noexcept {
  if (is_v4()) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i]) return false;
  return bytes_[15] == 1;
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || v > 255) return std::nullopt;
    if (len > 1 && s[start] == '0') return std::nullopt;  // leading zeros are ambiguous (octal)
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return IpAddr::v4(out);
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int n = 0;
  int gap = -1;  // index where "::" sits
  std::size_t pos = 0;
  if (s.size() < 2) return std::nullopt;
  if (s[0] == ':') {
    if (s[1] != ':') return std::nullopt;
    gap = 0;
    pos = 2;
    if (pos == s.size()) return IpAddr::v6({});
  }
  bool v4_tail = false;
  while (pos < s.size()) {
    if (n == 8) return std::nullopt;
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && pos - start < 4) {
      char c = s[pos];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) break;
      v = v * 16 + static_cast<unsigned>(d);
      ++pos;
    }
    if (pos < s.size() && s[pos] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (n > 6) return std::nullopt;
      auto v4 = parse_v4(s.substr(start));
      if (!v4) return std::nullopt;
      auto b = v4->v4_bytes();
      groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
      groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
      pos = s.size();
      v4_tail = true;
      break;
    }
    if (pos == start) return std::nullopt;
    groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(v);
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  (void)v4_tail;
  if (gap < 0) {
    if (n != 8) return std::nullopt;
  } else {
    if (n > 7) return std::nullopt;  // "::" must stand for at least one group
    int shift = 8 - n;
    for (int i = n - 1; i >= gap; --i) groups[static_cast<std::size_t>(i + shift)] = groups[static_cast<std::size_t>(i)];
    for (int i = gap; i < gap + shift; ++i) groups[static_cast<std::size_t>(i)] = 0;
  }
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return IpAddr::v6(b);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_v6(text);
  return parse_v4(text);
}

std::string IpAddr::to_string() const {
  if (is_v4()) {
    return std::to_string(bytes_[0]) + '.' + std::to_string(bytes_[1]) + '.' + std::to_string(bytes_[2]) + '.' +
           std::to_string(bytes_[3]);
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // IPv4-mapped addresses keep the dotted tail (RFC 5952 section 5).
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return "::ffff:" + IpAddr::v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]).to_string();
  }
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;  // a single zero group is not compressed
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 15;
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

std::optional<IpNetwork> IpNetwork::make(const IpAddr& a, unsigned prefix) {
  if (prefix > (a.is_v4() ? 32u : 128u)) return std::nullopt;
  return IpNetwork{a, static_cast<std::uint8_t>(prefix)};
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  auto p = text.substr(slash + 1);
  if (!addr || p.empty() || p.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return make(*addr, v);
}

bool IpNetwork::contains(const IpAddr& a) const noexcept {
  if (a.family() != addr.family()) return false;
  unsigned full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.data(), addr.data(), full) != 0) return false;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.data()[full] & mask) == (addr.data()[full] & mask);
}

std::string IpNetwork::to_string() const { return addr.to_string() + '/' + std::to_string(prefix); }

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ':' + std::to_string(port);
  return '[' + ip.to_string() + "]:" + std::to_string(port);
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return SocketAddr{IpAddr::v4(b), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return SocketAddr{IpAddr::v6(b), ntohs(sin6->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace teskal
