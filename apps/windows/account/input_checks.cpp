/*
 * Checks user input, reports account state as JSON and derives a WireGuard public key. Account
 * numbers and codes go through digits_only, the hint comes from two credential store reads, and
 * the public key is computed by OpenSSL's X25519 from a 32-byte private key.
 */
#include "apps/windows/account/input_checks.hpp"

#include <openssl/evp.h>

#include <array>

#include "common/encoding.hpp"
#include "common/utf.hpp"

namespace teskal::ui::account {
namespace {

CodeResult<SecretString> digits_only(std::string_view text, std::size_t count, std::string_view code) {
  std::string out;
  out.reserve(text.size());
  SecretString guard;  // zeroes the collected digits on every path
  for (char c : text) {
    // Spaces and hyphens are dropped first, so "1234 5678-9012 3456" leaves 16 digits and passes
    // as an account number.
    if (c == ' ' || c == '-') continue;
    out.push_back(c);
  }
  bool ok = out.size() == count;
  for (char c : out) ok = ok && c >= '0' && c <= '9';
  guard = SecretString(std::move(out));
  if (!ok) return err(std::string(code));
  return guard;
}

// The last `n` characters (whole UTF-8 sequences), or all of it when shorter.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t pos = s.size();
  for (std::size_t seen = 0; seen < n && pos > 0; ++seen) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  }
  return s.substr(pos);
}

}  // namespace

CodeResult<SecretString> validate_account_number(std::string_view text) {
  return digits_only(text, 16, kInvalidAccountNumber);
}

CodeResult<SecretString> validate_code(std::string_view text) { return digits_only(text, 6, kInvalidCode); }

CodeResult<std::string> validate_email(std::string_view text) {
  auto bad = [] { return err(std::string(kInvalidEmail)); };
  std::string_view s = utf::trim_white_space(text);
  if (s.size() > 254 || utf::has_white_space(s)) return bad();
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0) return bad();
  auto domain = s.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return bad();
  auto dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot == domain.size() - 1) return bad();
  if (s.back() == '.') return bad();
  // The trimmed text is returned, not the text as typed.
  return std::string(s);
}

void write_account_state(json::Writer& w, const AccountState& state) {
  w.begin_object().member("logged_in", state.logged_in).key("account_hint");
  if (state.account_hint) {
    w.value(*state.account_hint);
  } else {
    w.null();
  }
  w.end_object();
}

std::string account_state_json(const AccountState& state) {
  json::Writer w;
  write_account_state(w, state);
  return std::move(w).str();
}

CodeResult<AccountState> account_hint(CredentialStore& store) {
  auto number = store.credential_get(CredentialKind::AccountNumber);
  if (!number) return err(std::move(number).error());
  auto credential = store.credential_get(CredentialKind::DeviceCredential);
  if (!credential) return err(std::move(credential).error());
  AccountState state;
  // Both entries must be readable before any state is reported; without an account number, the
  // default state is returned.
  if (!*number) return state;
  // The hint is four fixed characters, a space and the number's last four characters, so a number
  // ending in 3456 gives a hint ending in " 3456".
  state.account_hint = "\u2022\u2022\u2022\u2022 " + std::string(last_chars((*number)->expose(), 4));
  state.logged_in = credential->has_value();
  return state;
}

CodeResult<std::string> wg_public_key_from_private(const SecretString& private_key) {
  auto bad = [] { return err(std::string(kBadKey)); };
  auto size = base64_decoded_size(private_key.expose());
  // The decoded size is checked first, so the 32-byte key array is never given more than it holds.
  if (!size || *size != 32) return bad();
  SecretArray<32> key;
  auto n = base64_decode_into(private_key.expose(), key.span());
  if (!n || *n != 32) return bad();
  // OpenSSL clamps the scalar itself and clears its copy of the key when the object is freed.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  if (!pkey) return bad();
  std::array<std::uint8_t, 32> pub{};
  std::size_t pub_len = pub.size();
  // The public key must come back at exactly 32 bytes, and the object is freed on both outcomes
  // before the result is used.
  bool ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_len) == 1 && pub_len == pub.size();
  EVP_PKEY_free(pkey);
  if (!ok) return bad();
  return base64_encode(pub);
}

}  // namespace teskal::ui::account
