#pragma once
// Access tokens: blinded batches waiting for the issuer's answer and finished tokens waiting to be spent.
// Kept only in memory; the owner (the server directory) serialises every call under its lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/secret.hpp"

namespace teskal::service::tokens {

inline constexpr std::size_t kMaxStoredTokens = 256;

struct StoredToken {
  SecretString token;  // presentation form
  std::uint64_t expires = 0;
};

class TokenStore {
 public:
  // The oldest token still valid now, removed; expired ones met on the way are discarded.
  std::optional<SecretString> take_usable(std::uint64_t now);
  // Tokens valid now; nothing is removed.
  std::uint32_t count_usable(std::uint64_t now) const;
  // Appends at the back, dropping the oldest when the store is full.
  void push(SecretString token, std::uint64_t expires);
  void clear();

  std::size_t size() const { return tokens_.size(); }

 private:
  std::deque<StoredToken> tokens_;
};

}  // namespace teskal::service::tokens
