#pragma once
// What the service writes on the control pipe: responses and status notifications, one compact JSON line
// each. The desktop program tells the result records apart by their members alone, so member names, order
// and omission rules are fixed here and nowhere else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/model.hpp"
#include "service/identity/wg_identity.hpp"

namespace teskal::service::rpc {

// A request id: an unsigned number or a string, echoed back exactly as it came.
using Id = std::variant<std::uint64_t, std::string>;

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
// The message of an application error is the operation's error code ("wg_key_unavailable", ...).
inline constexpr std::int32_t kApplicationError = -32001;
inline constexpr std::int32_t kNotConsoleSession = -32002;

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

using RpcResult = std::variant<core::Status, core::DirectoryInfo, core::BlindedRequest, core::TokenInfo,
                               identity::WgKeyInfo>;

struct Response {
  std::optional<Id> id;  // written as null when absent
  std::variant<RpcResult, RpcError> outcome;

  static Response success(Id id, RpcResult result) { return Response{std::move(id), std::move(result)}; }
  static Response failure(std::optional<Id> id, std::int32_t code, std::string_view message) {
    return Response{std::move(id), RpcError{code, std::string(message)}};
  }
  bool is_error() const { return outcome.index() == 1; }
  const RpcError* error() const { return std::get_if<RpcError>(&outcome); }
  friend bool operator==(const Response&, const Response&) = default;
};

struct Notification {
  std::string method;
  core::Status params;
  friend bool operator==(const Notification&, const Notification&) = default;
};

inline constexpr std::string_view kStatusChanged = "status_changed";

// One line each: compact JSON followed by a single "\n".
std::string encode_response(const Response& response);
std::string encode_notification(const Notification& notification);
Notification status_changed(core::Status status);

}  // namespace teskal::service::rpc
