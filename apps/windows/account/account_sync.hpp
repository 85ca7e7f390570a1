#pragma once
// `sync`: the signed directory from the account service into the service, an older installation's WireGuard
// registration moved to the service's key, the device's interface reconciled, and, when the service is
// short of tokens, one batch of 32 blind-signed tokens.

#include <cstdint>
#include <optional>
#include <string>

#include "apps/windows/account/account_context.hpp"
#include "protocol/rpc_model.hpp"

namespace teskal::ui::account {

inline constexpr std::uint32_t kTokenRefillBelow = 8;
inline constexpr std::uint32_t kTokenBatch = 32;
inline constexpr std::string_view kNoIssuerKey = "no_issuer_key";

struct SyncResult {
  protocol::DirectoryInfo directory;
  std::uint32_t tokens_available = 0;
  std::optional<std::string> token_error;
  std::optional<std::string> wg_error;
};

// {"directory": {...}, "tokens_available": n, "token_error": ..., "wg_error": ...}, compact.
std::string sync_result_json(const SyncResult& result);

// The command: the service's status for its token count (0 when that fails), then the flow below.
CodeResult<SyncResult> sync(const AccountContext& ctx);
// One run with the count the command found. The credential and token steps run under the credential lock;
// when another flow stored or dropped tokens since the count was read, the run asks the service for its
// count again, so that runs that overlap add one batch, not one each.
CodeResult<SyncResult> sync_directory_and_tokens(const AccountContext& ctx, std::uint32_t tokens_available);

}  // namespace teskal::ui::account
