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
#include "protocol/rpc_messages.hpp"
#include "service/identity/wg_identity.hpp"

namespace teskal::service::rpc {

using protocol::Id;
using protocol::kApplicationError;
using protocol::kInvalidParams;
using protocol::kInvalidRequest;
using protocol::kMethodNotFound;
using protocol::kNotConsoleSession;
using protocol::kParseError;
using protocol::kStatusChanged;
using protocol::Notification;
using protocol::Response;
using protocol::RpcError;
using protocol::RpcResult;

// One line each: compact JSON followed by a single "\n".
std::string encode_response(const Response& response);
std::string encode_notification(const Notification& notification);
Notification status_changed(core::Status status);

}  // namespace teskal::service::rpc
