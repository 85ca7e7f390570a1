#include "service/tokens/token_store.hpp"

namespace teskal::service::tokens {

std::optional<SecretString> TokenStore::take_usable(std::uint64_t now) {
  while (!tokens_.empty()) {
    StoredToken t = std::move(tokens_.front());
    tokens_.pop_front();
    if (now < t.expires) return std::move(t.token);
  }
  return std::nullopt;
}

std::uint32_t TokenStore::count_usable(std::uint64_t now) const {
  std::uint32_t n = 0;
  for (const auto& t : tokens_)
    if (now < t.expires) ++n;
  return n;
}

void TokenStore::push(SecretString token, std::uint64_t expires) {
  if (tokens_.size() >= kMaxStoredTokens) tokens_.pop_front();
  tokens_.push_back(StoredToken{std::move(token), expires});
}

void TokenStore::clear() { tokens_.clear(); }

}  // namespace teskal::service::tokens
