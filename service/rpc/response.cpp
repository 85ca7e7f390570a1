#include "service/rpc/response.hpp"

#include "protocol/rpc_json.hpp"

namespace teskal::service::rpc {

namespace {

// Lines are built by hand into one buffer: the member order is the contract, and a line costs one
// allocation in the common case.
constexpr std::size_t kInitialLine = 128;

void put_id(std::string& out, const std::optional<Id>& id) {
  if (id)
    protocol::append_json(out, *id);
  else
    out += "null";
}

}  // namespace

std::string encode_response(const Response& response) {
  std::string out;
  out.reserve(kInitialLine);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  put_id(out, response.id);
  if (const auto* e = response.error()) {
    out += ",\"error\":{\"code\":";
    protocol::append_int(out, e->code);
    out += ",\"message\":";
    protocol::append_text(out, e->message);
    out += '}';
  } else {
    out += ",\"result\":";
    protocol::append_json(out, std::get<RpcResult>(response.outcome));
  }
  out += "}\n";
  return out;
}

std::string encode_notification(const Notification& n) {
  std::string out;
  out.reserve(kInitialLine);
  out += "{\"jsonrpc\":\"2.0\",\"method\":";
  protocol::append_text(out, n.method);
  out += ",\"params\":";
  protocol::append_json(out, n.params);
  out += "}\n";
  return out;
}

Notification status_changed(core::Status status) {
  return Notification{std::string(kStatusChanged), std::move(status)};
}

}  // namespace teskal::service::rpc
