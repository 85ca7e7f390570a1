#include "service/directory/service_directory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"

namespace teskal::service::directory {

IndexedDirectory::IndexedDirectory(core::Directory d) : dir_(std::move(d)) {
  by_id_.reserve(dir_.relays.size());
  for (std::size_t i = 0; i < dir_.relays.size(); ++i) {
    const auto& r = dir_.relays[i];
    if (r.weight != 0) by_id_.try_emplace(r.id, i);  // first in directory order wins
  }
}

const core::Relay* IndexedDirectory::find(std::string_view relay_id) const {
  auto it = by_id_.find(relay_id);
  return it == by_id_.end() ? nullptr : &dir_.relays[it->second];
}

core::DirectoryInfo IndexedDirectory::info() const {
  core::DirectoryInfo info;
  info.serial = dir_.serial;
  for (const auto& r : dir_.relays)
    if (r.weight != 0) info.relays.push_back({r.id, r.country, r.city});
  for (const auto& k : dir_.issuer_keys) info.issuer_key_ids.push_back(k.key_id);
  return info;
}

ServiceDirectory::ServiceDirectory(TrustStore trust, std::unique_ptr<EnvelopeStore> store,
                                   std::unique_ptr<identity::SecretVault> vault, std::shared_ptr<const Clock> clock)
    : trust_(std::move(trust)), wg_(std::move(vault)), store_(std::move(store)), clock_(std::move(clock)) {}

Result<core::DirectoryInfo, std::string> ServiceDirectory::load(const core::Signed& envelope, std::uint64_t now) {
  // Held from the serial comparison to the replacement, so two pushes of the same new serial cannot both win.
  std::lock_guard lock(mu_);
  std::uint64_t min_serial = inner_.directory ? inner_.directory->directory().serial : 0;
  auto verified = verify_envelope(trust_, envelope, now, min_serial);
  if (verified) {
    if (store_) {
      if (auto saved = store_->save(envelope); !saved)
        log::warn(kLogTarget, "persisting directory failed", {{"e", saved.error().display()}});
    }
    inner_.directory.reset();
    inner_.directory.emplace(std::move(verified).value());
  } else {
    const auto& e = verified.error();
    bool same_again = e.kind == EnvelopeError::Kind::Rollback && e.serial == min_serial;
    if (!same_again) {
      log::warn(kLogTarget, "directory rejected", {{"e", e.display()}});
      return err(std::string(kDirectoryRejected));
    }
    // The directory in force pushed again: it stays, nothing is written or logged.
    if (!inner_.directory) return err(std::string(kDirectoryRejected));
  }
  inner_.restored_until.reset();
  return inner_.directory->info();
}

Result<std::uint64_t, std::string> ServiceDirectory::restore(std::uint64_t now) {
  if (!store_) return err(std::string(kNoStore));
  // The file is read without the lock; a push that lands meanwhile wins below.
  auto stored = store_->load();
  if (!stored) {
    log::debug(kLogTarget, "reading stored directory failed", {{"e", stored.error().display()}});
    return err(std::string(kStoreUnreadable));
  }
  if (!*stored) return err(std::string(kNothingStored));
  std::lock_guard lock(mu_);
  if (inner_.directory) return err(std::string(kAlreadyLoaded));
  auto verified = verify_envelope(trust_, **stored, now, 0);
  if (!verified) {
    log::info(kLogTarget, "stored directory not usable", {{"e", verified.error().display()}});
    return err(std::string(kDirectoryRejected));
  }
  inner_.directory.emplace(std::move(verified).value());
  inner_.restored_until = inner_.directory->directory().expires_at;
  return inner_.directory->directory().serial;
}

std::optional<core::Relay> ServiceDirectory::find_relay(std::string_view relay_id, std::uint64_t now) {
  std::lock_guard lock(mu_);
  if (!inner_.directory) return std::nullopt;
  // A restored directory was never confirmed by a push: it serves only until it expires.
  if (inner_.restored_until && now >= *inner_.restored_until) return std::nullopt;
  if (const auto* r = inner_.directory->find(relay_id)) return *r;
  return std::nullopt;
}

Result<core::IssueTokensRequest, std::string> ServiceDirectory::blind_tokens(std::string_view key_id,
                                                                           std::uint32_t count, std::uint64_t now) {
  std::lock_guard lock(mu_);
  // A restored directory past its expiry still names its issuer keys: only relay lookups stop.
  if (!inner_.directory) return err(std::string(tokens::kUnknownIssuerKey));
  const auto& keys = inner_.directory->directory().issuer_keys;
  auto it = std::find_if(keys.begin(), keys.end(), [&](const core::IssuerKey& k) { return k.key_id == key_id; });
  if (it == keys.end()) return err(std::string(tokens::kUnknownIssuerKey));
  return inner_.tokens.prepare(*it, count, now);
}

Result<core::TokenInfo, std::string> ServiceDirectory::store_tokens(std::string_view key_id,
                                                                    const core::IssueTokensResponse& response,
                                                                    std::uint64_t now) {
  std::lock_guard lock(mu_);
  auto stored = inner_.tokens.finalize(key_id, response);
  if (!stored) return err(std::move(stored).error());
  return core::TokenInfo{*stored, inner_.tokens.count_usable(now)};
}

core::TokenInfo ServiceDirectory::forget_tokens() {
  std::lock_guard lock(mu_);
  inner_.tokens.clear();
  return core::TokenInfo{0, 0};
}

std::optional<core::Relay> ServiceDirectory::relay(std::string_view relay_id) {
  return find_relay(relay_id, clock_->now_unix());
}

std::optional<Credentials> ServiceDirectory::credentials(TransportKind kind) {
  switch (kind) {
    case TransportKind::Wg: {
      auto key = wg_.private_key();  // its own lock; never together with ours
      if (!key) return std::nullopt;
      return Credentials::wg_key(std::move(*key));
    }
    case TransportKind::WgObfs: return std::nullopt;
    case TransportKind::MasqueH3:
    case TransportKind::MasqueH2: {
      auto now = clock_->now_unix();
      std::lock_guard lock(mu_);
      auto token = inner_.tokens.take_usable(now);
      if (!token) return std::nullopt;
      return Credentials::token(std::move(*token));
    }
  }
  return std::nullopt;
}

std::uint32_t ServiceDirectory::tokens_available() {
  auto now = clock_->now_unix();
  std::lock_guard lock(mu_);
  return inner_.tokens.count_usable(now);
}

std::optional<WgInterface> ServiceDirectory::wg_interface() { return wg_.interface(); }

std::string ServiceDirectory::debug() const {
  std::lock_guard lock(mu_);
  std::string dir = inner_.directory ? fmt::format("Some(serial {}, {} relays, {} issuer keys)",
                                                   inner_.directory->directory().serial,
                                                   inner_.directory->directory().relays.size(),
                                                   inner_.directory->directory().issuer_keys.size())
                                     : "None";
  std::string until = inner_.restored_until ? fmt::format("Some({})", *inner_.restored_until) : "None";
  return fmt::format("ServiceDirectory {{ trust: {} keys, inner: Inner {{ directory: {}, restored_until: {}, "
                     "tokens: {} stored, {} pending }}, wg: {}, store: {} }}",
                     trust_.keys().size(), dir, until, inner_.tokens.size(), inner_.tokens.pending(), wg_.debug(),
                     store_ ? store_->debug() : "None");
}

}  // namespace teskal::service::directory
