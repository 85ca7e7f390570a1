#pragma once
// Verification of minisign signatures: the public key file (its two lines), the signature file (four
// lines), Ed25519 in its strict form and BLAKE2b-512 for prehashed signatures, both from libsodium. A
// signature is good only when the key ids match, the signature over the data verifies and the global
// signature binds the trusted comment to it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace teskal::ui::desktop {

enum class MinisignError : std::uint8_t {
  MalformedKey,        // not a minisign Ed25519 public key file
  MalformedSignature,  // not a minisign signature file
  KeyMismatch,         // signed with another key (the key ids differ)
  BadSignature,        // the signature over the data does not verify
  BadTrustedComment,   // the global signature over the signature and the trusted comment does not verify
};
std::string_view display(MinisignError e);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The text of a public key file: an "untrusted comment:" line, then the key line.
Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view file_text);

// A verified signature's trusted comment (the text after "trusted comment: "), or why it failed.
Result<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                                   std::span<const std::uint8_t> data);

}  // namespace teskal::ui::desktop
