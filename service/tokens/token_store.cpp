#include "service/tokens/token_store.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "common/encoding.hpp"
#include "common/json.hpp"

namespace teskal::service::tokens {
namespace {

constexpr std::string_view kTokenLabel = "teskal/token/v1";

std::string err_code(std::string_view code) { return std::string(code); }

// The presentation form: URL-safe base64, no padding, of the token's compact JSON. Every intermediate copy
// of the token's parts is wiped.
SecretString presentation(const PendingBatch& batch, const PendingEntry& entry, std::span<const std::uint8_t> sig) {
  std::string parts[] = {base64_encode(entry.nonce.span()), base64_encode(entry.blinded.msg_randomizer.span()),
                         base64_encode(sig)};
  json::Writer w;
  w.begin_object()
      .member("class", core::name(batch.token_class))
      .member("key_id", batch.key_id)
      .member("nonce", parts[0])
      .member("msg_randomizer", parts[1])
      .member("signature", parts[2])
      .end_object();
  std::string text = std::move(w).str();
  SecretString out(base64url_encode(as_bytes(text)));
  secure_zero(text.data(), text.size());
  for (auto& p : parts) secure_zero(p.data(), p.size());
  return out;
}

}  // namespace

std::vector<std::uint8_t> token_message(core::TokenClass token_class, std::string_view key_id,
                                        std::span<const std::uint8_t, kNonceSize> nonce) {
  std::vector<std::uint8_t> m(kTokenLabel.size() + key_id.size() + 3 + kNonceSize);
  std::uint8_t* p = m.data();
  p = std::copy(kTokenLabel.begin(), kTokenLabel.end(), p);
  *p++ = 0;
  *p++ = static_cast<std::uint8_t>(static_cast<unsigned>(token_class) + 1);
  p = std::copy(key_id.begin(), key_id.end(), p);
  *p++ = 0;
  std::copy(nonce.begin(), nonce.end(), p);
  return m;
}

Result<std::shared_ptr<const BlindRsaPublicKey>, std::string> decode_issuer_key(const core::IssuerKey& key) {
  // Length first, so an oversized text costs no decoding.
  auto size = base64_decoded_size(key.public_key);
  if (!size || *size > kMaxIssuerKeyDer) return err(std::string("issuer key too large or not base64"));
  auto der = base64_decode(key.public_key);
  if (!der) return err(std::string("issuer key is not base64"));
  std::uint8_t md[32];
  unsigned int len = 0;
  if (EVP_Digest(der->data(), der->size(), md, &len, EVP_sha256(), nullptr) != 1 ||
      hex_encode(std::span<const std::uint8_t>(md, len)) != key.key_id)
    return err(std::string("issuer key does not match its key id"));
  return BlindRsaPublicKey::from_spki(*der);
}

Result<core::IssueTokensRequest, std::string> TokenStore::prepare(const core::IssuerKey& key, std::uint32_t count,
                                                                  std::uint64_t now) {
  if (count < 1 || count > kMaxBatch) return err(err_code(kBadCount));
  if (!(now < key.not_after)) return err(err_code(kIssuerKeyExpired));
  auto public_key = decode_issuer_key(key);
  if (!public_key) return err(err_code(kBlindingFailed));

  PendingBatch batch{key.key_id, key.token_class, *public_key, key.not_after, {}};
  core::IssueTokensRequest request{key.token_class, key.key_id, {}};
  request.blinded_messages.reserve(count);
  std::vector<std::vector<std::uint8_t>> messages(count);
  batch.entries.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (RAND_bytes(batch.entries[i].nonce.data(), static_cast<int>(kNonceSize)) != 1) return err(err_code(kBlindingFailed));
    messages[i] = token_message(key.token_class, key.key_id, batch.entries[i].nonce.span());
  }
  auto blinded = batch.public_key->blind_batch(messages);
  for (auto& m : messages) secure_zero(m.data(), m.size());
  if (!blinded) return err(err_code(kBlindingFailed));
  for (std::uint32_t i = 0; i < count; ++i) {
    batch.entries[i].blinded = std::move((*blinded)[i]);
    request.blinded_messages.push_back(base64_encode(batch.entries[i].blinded.blinded_message.span()));
  }

  if (auto it = pending_.find(key.key_id); it != pending_.end()) {
    pending_.erase(it);  // the older request can no longer be finalized
  } else if (pending_.size() >= kMaxPendingBatches) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.second.not_after < b.second.not_after;
    });
    pending_.erase(oldest);
  }
  pending_.emplace(key.key_id, std::move(batch));
  return request;
}

Result<std::uint32_t, std::string> TokenStore::finalize(std::string_view key_id,
                                                        const core::IssueTokensResponse& response) {
  auto it = pending_.find(key_id);
  if (it == pending_.end()) return err(err_code(kNoPendingRequest));
  // The batch is consumed whatever the outcome: an answer is never tried twice.
  PendingBatch batch = std::move(it->second);
  pending_.erase(it);
  if (response.blind_signatures.size() != batch.entries.size()) return err(err_code(kBadIssuerResponse));

  std::vector<SecretString> finished;
  finished.reserve(batch.entries.size());
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    const auto& entry = batch.entries[i];
    auto blind_sig = base64_decode(response.blind_signatures[i]);
    if (!blind_sig) return err(err_code(kBadIssuerResponse));
    auto msg = token_message(batch.token_class, batch.key_id, entry.nonce.span());
    auto sig = batch.public_key->finalize(msg, *blind_sig, entry.blinded);
    secure_zero(msg.data(), msg.size());
    if (!sig) return err(err_code(kBadIssuerResponse));
    finished.push_back(presentation(batch, entry, *sig));
    secure_zero(sig->data(), sig->size());
  }
  for (auto& token : finished) {
    if (tokens_.size() >= kMaxStoredTokens) tokens_.pop_front();
    tokens_.push_back(StoredToken{std::move(token), batch.not_after});
  }
  return static_cast<std::uint32_t>(finished.size());
}

std::optional<SecretString> TokenStore::take_usable(std::uint64_t now) {
  while (!tokens_.empty()) {
    StoredToken t = std::move(tokens_.front());
    tokens_.pop_front();
    if (now < t.expires) return std::move(t.token);
  }
  return std::nullopt;
}

std::uint32_t TokenStore::count_usable(std::uint64_t now) const {
  return static_cast<std::uint32_t>(
      std::count_if(tokens_.begin(), tokens_.end(), [now](const StoredToken& t) { return now < t.expires; }));
}

void TokenStore::clear() {
  pending_.clear();
  tokens_.clear();
}

}  // namespace teskal::service::tokens
