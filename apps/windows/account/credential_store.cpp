/*
 * Keeps account secrets as vault entries, one per CredentialKind, each located by a CredentialName
 * built from the application identifier and the kind's entry name. Text becomes UTF-16
 * little-endian on write and UTF-8 again on read, and any vault or conversion failure is reported
 * as keyring_unavailable. account_number and save_registration build on credential_get,
 * credential_set and credential_delete.
 */
#include "apps/windows/account/credential_store.hpp"

#include <array>

#include "common/utf.hpp"

namespace teskal::ui::account {
namespace {

// Indexed by the CredentialKind value, so this order must follow the enum's values 0 to 3.
constexpr std::array<std::string_view, 4> kEntryNames = {"account_number", "device_credential", "wg_private_key",
                                                         "wg_interface"};

std::string keyring_unavailable() { return std::string(kKeyringUnavailable); }

}  // namespace

std::string_view credential_entry_name(CredentialKind kind) { return kEntryNames[static_cast<std::size_t>(kind)]; }

std::optional<SecretBytes> utf16le_from_text(std::string_view text) {
  std::size_t units = 0;
  // The first pass only validates and counts UTF-16 units, so the buffer is sized exactly before
  // any byte is written.
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf::decode_utf8(text, i);
    if (!d.ok) return std::nullopt;
    units += d.cp >= 0x10000 ? 2 : 1;
    i += d.len;
  }
  SecretBytes out(units * 2);
  std::size_t o = 0;
  auto put = [&](char16_t u) {
    out.data()[o++] = static_cast<std::uint8_t>(u & 0xFF);
    out.data()[o++] = static_cast<std::uint8_t>(u >> 8);
  };
  // No ok check is needed here: the first pass already rejected any text that fails to decode.
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf::decode_utf8(text, i);
    // Example: U+1F600 gives c = 0xF600, high unit 0xD800 + 0x3D = 0xD83D and low unit 0xDC00 +
    // 0x200 = 0xDE00, each written low byte first.
    if (d.cp >= 0x10000) {
      char32_t c = d.cp - 0x10000;
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(d.cp));
    }
    i += d.len;
  }
  return out;
}

std::optional<SecretString> text_from_utf16le(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2) return std::nullopt;
  auto unit = [&](std::size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
  std::size_t n = bytes.size() / 2;
  // Two passes: size first, so the text is written once into storage that never moves.
  auto walk = [&](auto&& emit) {
    for (std::size_t i = 0; i < n;) {
      char32_t c = unit(i);
      std::size_t len = 1;
      // A high surrogate must be followed by a low one; units D83D and DE00 combine to 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= n || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) return false;
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        len = 2;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return false;
      }
      emit(c);
      i += len;
    }
    return true;
  };
  std::size_t size = 0;
  if (!walk([&](char32_t c) { size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; })) return std::nullopt;
  std::string text;
  text.reserve(size);
  // The result is ignored because the first walk over the same bytes already succeeded.
  walk([&](char32_t c) { utf::append_utf8(text, c); });
  return SecretString(std::move(text));
}

CredentialStore::CredentialStore(std::shared_ptr<CredentialVault> vault, std::string app_identifier)
    : vault_(std::move(vault)), app_(std::move(app_identifier)) {}

CredentialName CredentialStore::name_of(CredentialKind kind) const {
  std::string entry(credential_entry_name(kind));
  // With the default identifier, the account number's target is "account_number.com.teskal.vpn",
  // the service is the identifier and the user is the entry name.
  return CredentialName{app_, entry, entry + "." + app_};
}

CodeResult<std::optional<SecretString>> CredentialStore::credential_get(CredentialKind kind) {
  auto r = vault_->read(name_of(kind));
  if (!r) return err(keyring_unavailable());
  // A read that succeeds without a secret means the entry is absent, which is not an error.
  if (!*r) return std::optional<SecretString>();
  auto text = text_from_utf16le((*r)->span());
  if (!text) return err(keyring_unavailable());
  return std::optional<SecretString>(std::move(*text));
}

CodeResult<void> CredentialStore::credential_set(CredentialKind kind, std::string_view text) {
  auto secret = utf16le_from_text(text);
  if (!secret) return err(keyring_unavailable());
  std::string comment = "TESKAL " + std::string(credential_entry_name(kind));
  if (!vault_->write(name_of(kind), comment, *secret)) return err(keyring_unavailable());
  return ok_v;
}

// The vault's result is discarded, so a failed erase leaves the entry in place without notice.
void CredentialStore::credential_delete(CredentialKind kind) { (void)vault_->erase(name_of(kind)); }

CodeResult<SecretString> CredentialStore::account_number() {
  auto r = credential_get(CredentialKind::AccountNumber);
  if (!r) return err(std::move(r).error());
  if (!*r) return err(std::string(kNotLoggedIn));
  return std::move(**r);
}

CodeResult<void> CredentialStore::store_wg(const StoredWg& stored) {
  // The writer cannot fail on these values, so "internal" has no path here.
  return credential_set(CredentialKind::WgInterfaceEntry, encode_stored_wg(stored));
}

CodeResult<void> CredentialStore::save_registration(const Registration& registration) {
  if (auto r = credential_set(CredentialKind::DeviceCredential, registration.device.device_credential.expose()); !r)
    return r;
  if (registration.device.wg_interface)
    return store_wg(StoredWg{registration.wg_public_key, *registration.device.wg_interface});
  // Without an interface in this registration, the interface entry is removed so no earlier
  // interface stays beside the new device credential.
  credential_delete(CredentialKind::WgInterfaceEntry);
  return ok_v;
}

}  // namespace teskal::ui::account
