#pragma once
// The recovery e-mail of an account (status, bind with a code, remove) and the recovery of an account number
// from that address, which ends in this device's login. The program never stores the address.

#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/account/account_context.hpp"
#include "apps/windows/account/input_checks.hpp"

namespace teskal::ui::account {

struct RecoveryEmailStatus {
  bool available = false;  // false only when the account service answered 503
  bool bound = false;
  friend bool operator==(const RecoveryEmailStatus&, const RecoveryEmailStatus&) = default;
};
std::string recovery_email_status_json(const RecoveryEmailStatus& status);

struct RecoverFinishResult {
  SecretString account_number;
  std::optional<AccountState> account;  // exactly one of account and login_error is set
  std::optional<std::string> login_error;
};
// {"account_number": ..., "account": ... or null, "login_error": ... or null}
std::string recover_finish_json(const RecoverFinishResult& result);

CodeResult<RecoveryEmailStatus> recovery_email_status(const AccountContext& ctx);
// `locale` is the command's optional argument; the e-mail's language is sent only when it names one of the
// supported locales exactly.
CodeResult<void> recovery_email_start(const AccountContext& ctx, std::string_view email,
                                      const std::optional<std::string>& locale);
CodeResult<void> recovery_email_confirm(const AccountContext& ctx, std::string_view code);
CodeResult<void> recovery_email_remove(const AccountContext& ctx);
CodeResult<void> recover_start(const AccountContext& ctx, std::string_view email,
                               const std::optional<std::string>& locale);
// The account number for the address and code; then finish_login with it (whose failure is carried in the
// result, not returned).
CodeResult<RecoverFinishResult> recover_finish(const AccountContext& ctx, std::string_view email,
                                               std::string_view code);

}  // namespace teskal::ui::account
