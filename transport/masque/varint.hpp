#pragma once
// QUIC variable-length integers: the two top bits of the first byte give the length (1, 2, 4 or 8 bytes),
// the rest is the value in network byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace teskal::transport::masque {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  return v <= 63 ? 1 : v <= 16383 ? 2 : v <= 1073741823 ? 4 : 8;
}

// Writes the shortest form of `v` (clamped to kVarintMax) at `out`, which has room for varint_size(v) bytes;
// returns the number of bytes written.
inline std::size_t put_varint(std::uint64_t v, std::uint8_t* out) noexcept {
  if (v > kVarintMax) v = kVarintMax;
  const std::size_t n = varint_size(v);
  const std::uint8_t tag = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  out[0] |= tag;
  return n;
}

inline void write_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  std::uint8_t tmp[8];
  const std::size_t n = put_varint(v, tmp);
  out.insert(out.end(), tmp, tmp + n);
}

struct VarintRead {
  std::uint64_t value;
  std::span<const std::uint8_t> rest;
};

// Nothing when `bytes` is empty or ends inside the integer.
inline std::optional<VarintRead> read_varint(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < n) return std::nullopt;
  std::uint64_t v = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = v << 8 | bytes[i];
  return VarintRead{v, bytes.subspan(n)};
}

}  // namespace teskal::transport::masque
