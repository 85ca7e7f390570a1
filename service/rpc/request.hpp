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
inline constexpr std::size_t kMaxFrame = protocol::kMaxLine;
// Arrays and objects nested deeper than this make a line unreadable.
inline constexpr std::size_t kMaxDepth = 127;

using protocol::BlindTokensParams;
using protocol::Call;
using protocol::ConnectParams;
using protocol::kMethodNames;
using protocol::LoadDirectoryParams;
using protocol::Method;
using protocol::method_name;
using protocol::method_of;
using protocol::NoParams;
using protocol::Request;
using protocol::SetKillSwitchParams;
using protocol::StoreTokensParams;
using WgInterfaceParams = protocol::WgInterface;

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
