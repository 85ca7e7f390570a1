#pragma once
// Base64 (RFC 4648) and lower-case hexadecimal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teskal {

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet; padding required and the encoding must be canonical (unused bits zero).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Decodes into a caller buffer; returns the decoded length, or nothing when invalid or too long.
std::optional<std::size_t> base64_decode_into(std::string_view text, std::span<std::uint8_t> out);
// Exact decoded size of a valid standard base64 text, or nothing when the length cannot be valid.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// URL-safe alphabet; padding refused; canonical.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts lower- and upper-case digits; an odd length is refused.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace teskal
