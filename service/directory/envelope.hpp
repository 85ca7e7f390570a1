#pragma once
// The signed directory envelope: reading and writing its JSON form, and verifying it into a Directory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/model.hpp"
#include "service/directory/trust.hpp"

namespace teskal::service::directory {

using core::Signed;

inline constexpr std::string_view kDirectoryDomain = "teskal/directory/v1";
inline constexpr std::size_t kMaxPayloadText = 50331648;  // base64 characters (48 MiB)
inline constexpr std::size_t kMaxKeyId = 64;

// Why an envelope was refused. The received domain and key id are kept but never displayed.
struct EnvelopeError {
  enum class Kind : std::uint8_t {
    DomainMismatch = 0,
    UnknownKey = 1,
    Malformed = 2,
    BadSignature = 3,
    PayloadJson = 4,
    TooLarge = 5,
    Expired = 6,
    Rollback = 7,
    UnsupportedSchema = 8,
  };
  Kind kind;
  std::string received;  // DomainMismatch: the envelope's domain; UnknownKey: its key_id
  std::string part;      // Malformed: "payload", "signature" or "signature length"
  json::Error json_error;  // PayloadJson
  std::uint64_t expires_at = 0, now = 0;  // Expired
  std::uint64_t serial = 0, last = 0;     // Rollback
  std::uint32_t schema = 0;               // UnsupportedSchema

  static EnvelopeError of(Kind k) { return EnvelopeError{.kind = k}; }
  std::string display() const;
};

// The message an envelope's signature covers: the domain, one zero byte, then the decoded payload.
class SignedMessage {
 public:
  std::span<const std::uint8_t> bytes() const { return buf_; }
  std::span<const std::uint8_t> payload() const { return std::span(buf_).subspan(kDomainPart); }

 private:
  friend Result<SignedMessage, EnvelopeError> authenticate_envelope(const TrustStore&, const Signed&);
  static constexpr std::size_t kDomainPart = kDirectoryDomain.size() + 1;
  std::vector<std::uint8_t> buf_;
};

// The checks up to and including the signature: domain, sizes, key id, base64, Ed25519 (strict).
Result<SignedMessage, EnvelopeError> authenticate_envelope(const TrustStore& trust, const Signed& envelope);

// Every check in order, then the document. `min_serial` is the serial the envelope must exceed.
Result<core::Directory, EnvelopeError> verify_envelope(const TrustStore& trust, const Signed& envelope,
                                                       std::uint64_t now, std::uint64_t min_serial);

// Strict Ed25519 (RFC 8032, no context): S below the group order, neither R nor the key of small order.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message);

// The envelope from a JSON object (members by name, others skipped) or an array of its four strings.
Result<Signed, json::Error> read_signed(json::Value v);
// One whole JSON text holding an envelope.
Result<Signed, json::Error> read_signed(std::string_view text);
// Compact JSON, members in the order key_id, payload, signature, domain.
std::string write_signed(const Signed& envelope);

}  // namespace teskal::service::directory
