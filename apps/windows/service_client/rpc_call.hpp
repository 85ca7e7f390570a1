#pragma once
// One request against the service on a connection of its own: open and check the pipe, write the request
// (id 1), read until the first response (notifications skipped), close. Blocking; callers run it on a
// worker. Any number may run at once: calls share nothing.

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/rpc_messages.hpp"

namespace teskal::ui::service_client {

// Every way of not reaching the service (no pipe, refused identity, failed write, closed before a response,
// no response in time) reads as this.
inline constexpr std::string_view kServiceUnavailable = "service_unavailable";
// What the callers answer when the result is of another kind than the method gives.
inline constexpr std::string_view kUnexpectedResult = "unexpected_result";
// How long the service may take to answer, from the written request to the response line. A wedged
// service must not hold a worker and the page's promise for ever.
inline constexpr std::chrono::milliseconds kReplyLimit{30'000};

// The longest error text a call gives. A longer one (the reader's text quoting a long line, a long message
// of the service's) keeps its start and, for the reader's, the position; the page shows any such text as a
// generic error.
inline constexpr std::size_t kMaxErrorText = 200;

struct RpcCallOptions {
  std::chrono::milliseconds reply_limit = kReplyLimit;
};

// The result, or the error text: kServiceUnavailable, an RPC error's message alone, or the reader's text
// for a line that could not be read; at most kMaxErrorText bytes.
Result<protocol::RpcResult, std::string> rpc_call(protocol::Call call, const RpcCallOptions& options = {});

// rpc_call for a method whose result has one kind; another kind fails with kUnexpectedResult.
template <class T>
Result<T, std::string> rpc_call_for(protocol::Call call, const RpcCallOptions& options = {}) {
  auto r = rpc_call(std::move(call), options);
  if (!r) return err(std::move(r.error()));
  if (auto* v = std::get_if<T>(&*r)) return std::move(*v);
  return err(std::string(kUnexpectedResult));
}

}  // namespace teskal::ui::service_client
