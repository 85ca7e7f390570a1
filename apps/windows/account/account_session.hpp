#pragma once
// The account commands: account_state, create_account, login (finish_login), logout and
// reveal_account_number. Login and logout coordinate the service, the account service and the credential
// store in a fixed order; the account number and the device credential never go to the service.

#include <string_view>

#include "apps/windows/account/account_context.hpp"
#include "apps/windows/account/input_checks.hpp"

namespace teskal::ui::account {

// `account_state`: account_hint.
CodeResult<AccountState> account_state(const AccountContext& ctx);
// `create_account`: a new account's number (16 digits). Nothing is stored.
CodeResult<SecretString> create_account(const AccountContext& ctx);
// The login sequence, also the end of account recovery: forget the service's tokens, register this device,
// store the number, the device credential and the interface, apply the interface (its failure ignored).
// Runs under the credential lock.
CodeResult<AccountState> finish_login(const AccountContext& ctx, std::string_view typed_number);
// `login` {accountNumber}.
CodeResult<AccountState> login(const AccountContext& ctx, std::string_view account_number);
// `logout`: disconnect, forget tokens, delete this device's registrations, rotate the device key, remove the
// entries. Fails only when the store cannot be read. Runs under the credential lock.
CodeResult<AccountState> logout(const AccountContext& ctx);
// `reveal_account_number`.
CodeResult<SecretString> reveal_account_number(const AccountContext& ctx);

}  // namespace teskal::ui::account
