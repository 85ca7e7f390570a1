#pragma once
// Checks of what the user typed (account number, verification code, e-mail address), the account state the
// web front end shows, and the public key of an older installation's WireGuard private key.

#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/account/api_client.hpp"
#include "apps/windows/account/credential_store.hpp"
#include "common/secret.hpp"

namespace teskal::ui::account {

inline constexpr std::string_view kInvalidAccountNumber = "invalid_account_number";
inline constexpr std::string_view kInvalidCode = "invalid_code";
inline constexpr std::string_view kInvalidEmail = "invalid_email";
inline constexpr std::string_view kBadKey = "bad_key";

// Spaces and "-" removed wherever they stand; then exactly 16 ASCII digits.
CodeResult<SecretString> validate_account_number(std::string_view text);
// The same rule with 6 digits.
CodeResult<SecretString> validate_code(std::string_view text);
// Trimmed; at most 254 bytes, no white space, one "@" that is not first, a domain with an inner ".", no
// final ".".
CodeResult<std::string> validate_email(std::string_view text);

struct AccountState {
  bool logged_in = false;
  std::optional<std::string> account_hint;  // "•••• " and the last four digits
  friend bool operator==(const AccountState&, const AccountState&) = default;
};
// {"logged_in": ..., "account_hint": ... or null}
std::string account_state_json(const AccountState& state);
void write_account_state(json::Writer& w, const AccountState& state);

// Logged in when both the account number and the device credential are stored.
CodeResult<AccountState> account_hint(CredentialStore& store);

// The standard base64 X25519 public key of a standard base64 private key, or "bad_key".
CodeResult<std::string> wg_public_key_from_private(const SecretString& private_key);

}  // namespace teskal::ui::account
