#pragma once
// Requests of the control pipe: the typed model of the twelve methods and the decode of one received line
// into either a request or the error response to send back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "core/model.hpp"
#include "service/rpc/response.hpp"

namespace teskal::service::rpc {

// The longest request line, without its "\n".
inline constexpr std::size_t kMaxFrame = 524288;
// Arrays and objects nested deeper than this make a line unreadable.
inline constexpr std::size_t kMaxDepth = 127;

// In the order of the Call variant; the desktop program's client uses the same order.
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
  core::KillSwitchMode kill_switch = core::KillSwitchMode::WhileConnecting;
  bool allow_lan = false;
  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

struct SetKillSwitchParams {
  core::KillSwitchMode kill_switch = core::KillSwitchMode::WhileConnecting;
  friend bool operator==(const SetKillSwitchParams&, const SetKillSwitchParams&) = default;
};

struct LoadDirectoryParams {
  core::Signed envelope;
  friend bool operator==(const LoadDirectoryParams&, const LoadDirectoryParams&) = default;
};

struct BlindTokensParams {
  std::string key_id;
  std::uint32_t count = 0;
  friend bool operator==(const BlindTokensParams&, const BlindTokensParams&) = default;
};

struct StoreTokensParams {
  std::string key_id;
  core::IssueTokensResponse response;
  friend bool operator==(const StoreTokensParams&, const StoreTokensParams&) = default;
};

struct WgInterfaceParams {
  std::vector<std::string> addresses;  // "address/prefix" texts, checked by parse_wg_interface
  std::vector<IpAddr> dns;
  friend bool operator==(const WgInterfaceParams&, const WgInterfaceParams&) = default;
};

// A method that takes no parameters.
template <Method M>
struct NoParams {
  friend bool operator==(const NoParams&, const NoParams&) = default;
};

using Call = std::variant<ConnectParams, NoParams<Method::Disconnect>, SetKillSwitchParams, NoParams<Method::Status>,
                          NoParams<Method::Subscribe>, LoadDirectoryParams, BlindTokensParams, StoreTokensParams,
                          NoParams<Method::ForgetTokens>, NoParams<Method::WgPublicKey>,
                          NoParams<Method::RotateWgKey>, WgInterfaceParams>;
static_assert(std::variant_size_v<Call> == kMethodNames.size());

inline Method method_of(const Call& call) { return static_cast<Method>(call.index()); }
inline std::string_view method_name(Method m) { return kMethodNames[static_cast<std::size_t>(m)]; }

struct Request {
  Id id;
  Call call;
  friend bool operator==(const Request&, const Request&) = default;
};

// One received line without its terminator: the request, or the error response to send instead.
Result<Request, Response> decode_request(std::string_view frame);

// The answer to a line longer than kMaxFrame, whether or not its end has been seen.
Response frame_too_large();

// Failure messages of the parameter checks; each is also the message of the -32602 reply.
inline constexpr std::string_view kInvalidRelayId = "invalid relay_id";
inline constexpr std::string_view kInvalidAddress = "invalid address";
inline constexpr std::string_view kOneAddressPerFamily = "at most one address per family";
inline constexpr std::string_view kInvalidDns = "invalid dns";

Result<void, std::string_view> check_relay_id(std::string_view text);
// The interface networks in their given order.
Result<std::vector<IpNetwork>, std::string_view> parse_wg_interface(const WgInterfaceParams& params);
// "address/prefix"; the prefix may carry a leading "+" and leading zeros.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

}  // namespace teskal::service::rpc
