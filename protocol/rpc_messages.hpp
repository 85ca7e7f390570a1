#pragma once
// The messages of the control pipe: the twelve methods with their parameters, requests, responses and the
// status notification. One line of compact JSON each way; how each side writes and reads them is its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/rpc_model.hpp"

namespace teskal::protocol {

// The longest line either side sends, without its "\n".
inline constexpr std::size_t kMaxLine = 524288;

// In the order of the Call variant.
enum class Method : std::uint8_t {
  Connect = 0,
  Disconnect = 1,
  SetKillSwitch = 2,
  Status = 3,
  Subscribe = 4,
  LoadDirectory = 5,
  BlindTokens = 6,
  StoreTokens = 7,
  ForgetTokens = 8,
  WgPublicKey = 9,
  RotateWgKey = 10,
  SetWgInterface = 11,
};
inline constexpr std::array<std::string_view, 12> kMethodNames = {
    "connect",      "disconnect",    "set_kill_switch", "status",        "subscribe",     "load_directory",
    "blind_tokens", "store_tokens",  "forget_tokens",   "wg_public_key", "rotate_wg_key", "set_wg_interface"};

struct ConnectParams {
  std::string relay_id;
  KillSwitchMode kill_switch = KillSwitchMode::WhileConnecting;
  bool allow_lan = false;
  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

struct SetKillSwitchParams {
  KillSwitchMode kill_switch = KillSwitchMode::WhileConnecting;
  friend bool operator==(const SetKillSwitchParams&, const SetKillSwitchParams&) = default;
};

struct LoadDirectoryParams {
  Signed envelope;
  friend bool operator==(const LoadDirectoryParams&, const LoadDirectoryParams&) = default;
};

struct BlindTokensParams {
  std::string key_id;
  std::uint32_t count = 0;
  friend bool operator==(const BlindTokensParams&, const BlindTokensParams&) = default;
};

struct StoreTokensParams {
  std::string key_id;
  IssueTokensResponse response;
  friend bool operator==(const StoreTokensParams&, const StoreTokensParams&) = default;
};

// A method that takes no parameters.
template <Method M>
struct NoParams {
  friend bool operator==(const NoParams&, const NoParams&) = default;
};

using Call = std::variant<ConnectParams, NoParams<Method::Disconnect>, SetKillSwitchParams, NoParams<Method::Status>,
                          NoParams<Method::Subscribe>, LoadDirectoryParams, BlindTokensParams, StoreTokensParams,
                          NoParams<Method::ForgetTokens>, NoParams<Method::WgPublicKey>,
                          NoParams<Method::RotateWgKey>, WgInterface>;
static_assert(std::variant_size_v<Call> == kMethodNames.size());

inline Method method_of(const Call& call) { return static_cast<Method>(call.index()); }
inline std::string_view method_name(Method m) { return kMethodNames[static_cast<std::size_t>(m)]; }

// A request id: an unsigned number or a string, echoed back exactly as it came.
using Id = std::variant<std::uint64_t, std::string>;

struct Request {
  Id id;
  Call call;
  friend bool operator==(const Request&, const Request&) = default;
};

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

// The result kinds, in the order a reader that has only the members to go by tries them.
using RpcResult = std::variant<Status, DirectoryInfo, BlindedRequest, TokenInfo, WgKeyInfo>;

struct Response {
  std::optional<Id> id;  // null (or, as the desktop program reads it, absent) when none could be read
  std::variant<RpcResult, RpcError> outcome;

  static Response success(Id id, RpcResult result) { return Response{std::move(id), std::move(result)}; }
  static Response failure(std::optional<Id> id, std::int32_t code, std::string_view message) {
    return Response{std::move(id), RpcError{code, std::string(message)}};
  }
  bool is_error() const { return outcome.index() == 1; }
  const RpcError* error() const { return std::get_if<RpcError>(&outcome); }
  const RpcResult* result() const { return std::get_if<RpcResult>(&outcome); }
  friend bool operator==(const Response&, const Response&) = default;
};

struct Notification {
  std::string method;
  Status params;
  friend bool operator==(const Notification&, const Notification&) = default;
};

inline constexpr std::string_view kStatusChanged = "status_changed";

}  // namespace teskal::protocol
