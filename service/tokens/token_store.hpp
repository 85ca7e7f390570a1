#pragma once
// Access tokens: blinded batches waiting for the issuer's answer and finished tokens waiting to be spent.
// Kept only in memory; the owner (the server directory) serialises every call under its lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "core/model.hpp"
#include "service/tokens/blind_rsa.hpp"

namespace teskal::service::tokens {

inline constexpr std::size_t kMaxStoredTokens = 256;
inline constexpr std::size_t kMaxPendingBatches = 4;
inline constexpr std::uint32_t kMaxBatch = 32;
inline constexpr std::size_t kMaxIssuerKeyDer = 800;
inline constexpr std::size_t kNonceSize = 32;

inline constexpr std::string_view kUnknownIssuerKey = "unknown_issuer_key";
inline constexpr std::string_view kBadCount = "bad_count";
inline constexpr std::string_view kIssuerKeyExpired = "issuer_key_expired";
inline constexpr std::string_view kBlindingFailed = "blinding_failed";
inline constexpr std::string_view kNoPendingRequest = "no_pending_request";
inline constexpr std::string_view kBadIssuerResponse = "bad_issuer_response";

struct StoredToken {
  SecretString token;  // presentation form
  std::uint64_t expires = 0;
};

// One requested token: everything needed to unblind its signature. Secret until finalized; wiped with it.
struct PendingEntry {
  SecretArray<kNonceSize> nonce;
  Blinded blinded;
};

struct PendingBatch {
  std::string key_id;
  core::TokenClass token_class = core::TokenClass::Standard;
  std::shared_ptr<const BlindRsaPublicKey> public_key;
  std::uint64_t not_after = 0;
  std::vector<PendingEntry> entries;
};

// The bytes an issuer blindly signs: "teskal/token/v1", 0, class byte, key id, 0, nonce.
std::vector<std::uint8_t> token_message(core::TokenClass token_class, std::string_view key_id,
                                        std::span<const std::uint8_t, kNonceSize> nonce);

// Decodes an issuer key for blinding: canonical base64, SHA-256 matching its key id, an RSASSA-PSS public key.
Result<std::shared_ptr<const BlindRsaPublicKey>, std::string> decode_issuer_key(const core::IssuerKey& key);

class TokenStore {
 public:
  // Blinds `count` fresh token messages for the issuer key and keeps the batch until its answer arrives.
  Result<core::IssueTokensRequest, std::string> prepare(const core::IssuerKey& key, std::uint32_t count,
                                                        std::uint64_t now);
  // Unblinds and checks the issuer's answer to the pending batch of `key_id`; gives how many tokens were added.
  Result<std::uint32_t, std::string> finalize(std::string_view key_id, const core::IssueTokensResponse& response);
  // The oldest token still valid now, removed; expired ones met on the way are discarded.
  std::optional<SecretString> take_usable(std::uint64_t now);
  // Tokens valid now; nothing is removed.
  std::uint32_t count_usable(std::uint64_t now) const;
  void clear();

  std::size_t size() const { return tokens_.size(); }
  std::size_t pending() const { return pending_.size(); }
  bool has_pending(std::string_view key_id) const { return pending_.find(key_id) != pending_.end(); }

 private:
  std::map<std::string, PendingBatch, std::less<>> pending_;
  std::deque<StoredToken> tokens_;
};

}  // namespace teskal::service::tokens
