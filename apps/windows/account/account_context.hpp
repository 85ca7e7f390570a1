#pragma once
// What every account flow works with: the HTTP options, the credential store, the way to call the service,
// and (for subscription, checkout and portal) the user's region and the system's URL opener. Flows are
// blocking functions: the desktop program runs each one as a job for blocking work.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apps/windows/account/api_client.hpp"
#include "apps/windows/account/credential_store.hpp"
#include "common/result.hpp"
#include "protocol/rpc_messages.hpp"

namespace teskal::ui::account {

inline constexpr std::string_view kUnexpectedResult = "unexpected_result";

// One service call on a fresh pipe connection (the UI service client's rpc_call): the result, or the error
// text ("service_unavailable", an RPC error's message, ...).
using RpcCaller = std::function<Result<protocol::RpcResult, std::string>(protocol::Call)>;

struct AccountContext {
  HttpOptions http;
  std::shared_ptr<CredentialStore> credentials;
  RpcCaller rpc;
  // The user's two-letter region, or nothing (detect_region of the desktop program).
  std::function<std::optional<std::string>()> region;
  // Hands an address, as one argument, to the user's default handler; false when that failed.
  std::function<bool(const std::string& url)> open_url;
  // The desktop program's locale mapping: normalize_locale (a language tag to one of the ten supported
  // locales) for payment pages, match_supported_locale (exact names only) for e-mails. Unset: none.
  std::function<std::optional<std::string>(std::string_view tag)> normalize_locale;
  std::function<std::optional<std::string>(std::string_view value)> match_supported_locale;
};

// A service call whose result must be of kind T; another kind is "unexpected_result".
template <class T>
CodeResult<T> rpc_expect(const AccountContext& ctx, protocol::Call call) {
  auto r = ctx.rpc(std::move(call));
  if (!r) return err(std::move(r).error());
  if (auto* v = std::get_if<T>(&*r)) return std::move(*v);
  return err(std::string(kUnexpectedResult));
}

// Held by every flow that writes the credential entries or the service's token batch (login's finish,
// logout, sync's credential and token steps, recovery's finish), so that two of them never interleave
// their writes. One for the whole process.
std::mutex& credential_lock();

// Counts the changes the flows made to the service's tokens (a stored batch, tokens forgotten), so that a
// sync can tell whether the count it read before taking the lock is still the service's.
std::uint64_t token_changes();
void note_token_change();

}  // namespace teskal::ui::account
