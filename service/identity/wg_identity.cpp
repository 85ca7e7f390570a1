#include "service/identity/wg_identity.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/encoding.hpp"

namespace teskal::service::identity {

std::array<std::uint8_t, 32> x25519_public(const WgKey& private_key) {
  std::array<std::uint8_t, 32> pub{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  if (!pkey) throw std::runtime_error("X25519 key setup failed");
  std::size_t len = pub.size();
  int ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != 32) throw std::runtime_error("X25519 public key derivation failed");
  return pub;
}

WgKey random_wg_key() {
  WgKey k;
  if (RAND_bytes(k.data(), 32) != 1) throw std::runtime_error("system random generator failed");
  return k;
}

Result<const WgKey*, std::string> WgIdentity::ensure_key(State& s) {
  if (s.secret) return &*s.secret;
  auto stored = vault_->get();
  // An unreadable store blocks the key; a new one is never made over it.
  if (!stored) return err(std::string(kWgKeyUnavailable));
  if (*stored) {
    s.secret = std::move(**stored);
    return &*s.secret;
  }
  WgKey fresh = random_wg_key();
  if (!vault_->put(fresh)) return err(std::string(kWgKeyUnavailable));
  s.secret = fresh;
  return &*s.secret;
}

Result<WgKeyInfo, std::string> WgIdentity::public_key() {
  std::lock_guard lock(mu_);
  auto key = ensure_key(state_);
  if (!key) return err(key.error());
  return WgKeyInfo{base64_encode(x25519_public(**key)), state_.iface.has_value()};
}

Result<WgKeyInfo, std::string> WgIdentity::rotate() {
  std::lock_guard lock(mu_);
  WgKey fresh = random_wg_key();
  // Rotation never reads the vault, so it also heals a store that can no longer be read.
  if (!vault_->put(fresh)) return err(std::string(kWgKeyUnavailable));
  if (state_.secret) state_.secret->wipe();
  state_.secret = fresh;
  state_.iface.reset();
  return WgKeyInfo{base64_encode(x25519_public(fresh)), false};
}

Result<WgKeyInfo, std::string> WgIdentity::set_interface(std::vector<IpNetwork> addresses, std::vector<IpAddr> dns) {
  std::lock_guard lock(mu_);
  auto key = ensure_key(state_);
  if (!key) return err(key.error());
  if (addresses.empty()) {
    state_.iface.reset();
  } else {
    state_.iface = core::WgInterface{std::move(addresses), std::move(dns)};
  }
  return WgKeyInfo{base64_encode(x25519_public(**key)), state_.iface.has_value()};
}

std::optional<SecretString> WgIdentity::private_key() {
  std::lock_guard lock(mu_);
  if (!state_.iface) return std::nullopt;
  auto key = ensure_key(state_);
  if (!key) return std::nullopt;
  auto text = base64_encode(std::span<const std::uint8_t>((*key)->data(), 32));
  return SecretString(std::move(text));
}

std::optional<core::WgInterface> WgIdentity::interface() {
  std::lock_guard lock(mu_);
  return state_.iface;
}

std::string WgIdentity::debug() const {
  std::lock_guard lock(mu_);
  return "WgIdentity { vault: " + vault_->debug() + ", state: State { secret: " +
         (state_.secret ? "<redacted>" : "None") + ", interface: " + (state_.iface ? "set" : "unset") + " } }";
}

Result<std::optional<WgKey>, std::string> MemoryVault::get() {
  ++gets;
  if (fail_get) return err(std::string("vault unreadable"));
  return stored;
}

Result<void, std::string> MemoryVault::put(const WgKey& key) {
  ++puts;
  if (fail_put) return err(std::string("vault unwritable"));
  stored = key;
  return ok_v;
}

}  // namespace teskal::service::identity
