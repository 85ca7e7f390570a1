#pragma once
// The Ed25519 keys whose signatures make a directory envelope acceptable. They come from the service
// configuration only: nothing is built in, and a service without keys refuses every envelope.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace teskal::service::directory {

// An Ed25519 public key in its 32-byte encoding that decompresses to a curve point (small-order points
// included: they are refused at verification, not here).
class TrustKey {
 public:
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  friend bool operator==(const TrustKey&, const TrustKey&) = default;

 private:
  friend Result<TrustKey, std::string> parse_trust_key(std::string_view text);
  explicit TrustKey(const std::array<std::uint8_t, 32>& b) : bytes_(b) {}
  std::array<std::uint8_t, 32> bytes_;
};

// One configured entry: 64 hexadecimal digits (either case) or standard base64, surrounding white space
// ignored. Errors: "trust key is neither hex nor base64", "trust key must be 32 bytes", "invalid Ed25519 key".
Result<TrustKey, std::string> parse_trust_key(std::string_view text);

// Whether 32 bytes decode to a point of the Ed25519 curve (y taken modulo p, any order).
bool is_curve_point(std::span<const std::uint8_t, 32> encoding);

class TrustStore {
 public:
  TrustStore() = default;
  explicit TrustStore(std::vector<TrustKey> keys) : keys_(std::move(keys)) {}

  // The first 8 bytes of the key in lower-case hexadecimal (16 characters).
  static std::string key_id(const TrustKey& key);

  const std::vector<TrustKey>& keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<TrustKey> keys_;
};

}  // namespace teskal::service::directory
