#pragma once
// Making signed directories for tests and the demo: an Ed25519 key pair, a directory document from a short
// JSON description, and the envelope around it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "core/model.hpp"

namespace teskal::tools::dirsign {

struct KeyPair {
  SecretArray<32> seed;
  std::array<std::uint8_t, 32> public_key{};

  std::string public_base64() const;
  // The id an envelope names the key by: its first 8 bytes in hexadecimal.
  std::string key_id() const;
};

KeyPair generate_key();
KeyPair key_from_seed(std::span<const std::uint8_t, 32> seed);

// An envelope over `payload` exactly as given. `domain` may be changed to make refused envelopes.
core::Signed sign(const KeyPair& key, std::string_view payload, std::string_view domain = "teskal/directory/v1");

// Compact JSON of a document, members in declaration order.
std::string write_directory(const core::Directory& d);

// The lower-case hexadecimal SHA-256 of a base64 public key's bytes: the issuer key id. Nothing when the text
// is not base64.
std::optional<std::string> issuer_key_id(std::string_view public_key_base64);

// A document from a description: the document's own members, with schema_version defaulting to 1,
// "expires_in" (seconds from `now`) in place of expires_at, and for each issuer key "not_after_in" in place
// of not_after and key_id computed from public_key when absent.
Result<core::Directory, std::string> directory_from_description(std::string_view text, std::uint64_t now);

}  // namespace teskal::tools::dirsign
