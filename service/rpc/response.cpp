#include "service/rpc/response.hpp"

#include <charconv>

#include "common/json.hpp"

namespace teskal::service::rpc {

namespace {

// Lines are built by hand into one buffer: the member order is the contract, and a line costs one
// allocation in the common case.
constexpr std::size_t kInitialLine = 128;

template <class Int>
void put_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_str(std::string& out, std::string_view s) { json::append_escaped(out, s); }

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void put_id(std::string& out, const std::optional<Id>& id) {
  if (!id)
    out += "null";
  else if (auto n = std::get_if<std::uint64_t>(&*id))
    put_int(out, *n);
  else
    put_str(out, std::get<std::string>(*id));
}

void put_status(std::string& out, const core::Status& s) {
  out += "{\"protocol_version\":";
  put_int(out, s.protocol_version);
  out += ",\"state\":";
  put_str(out, core::name(s.state));
  if (s.relay_id) {
    out += ",\"relay_id\":";
    put_str(out, *s.relay_id);
  }
  if (s.transport) {
    out += ",\"transport\":";
    put_str(out, core::name(*s.transport));
  }
  if (s.reason) {
    out += ",\"reason\":";
    put_str(out, *s.reason);
  }
  out += ",\"kill_switch\":";
  put_str(out, core::name(s.kill_switch));
  out += ",\"firewall_active\":";
  put_bool(out, s.firewall_active);
  out += ",\"tokens_available\":";
  put_int(out, s.tokens_available);
  out += '}';
}

void put_strings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    put_str(out, v[i]);
  }
  out += ']';
}

void put_result(std::string& out, const core::DirectoryInfo& d) {
  out += "{\"serial\":";
  put_int(out, d.serial);
  out += ",\"relays\":[";
  for (std::size_t i = 0; i < d.relays.size(); ++i) {
    const auto& r = d.relays[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    put_str(out, r.id);
    out += ",\"country\":";
    put_str(out, r.country);
    out += ",\"city\":";
    put_str(out, r.city);
    out += '}';
  }
  out += "],\"issuer_key_ids\":";
  put_strings(out, d.issuer_key_ids);
  out += '}';
}

void put_result(std::string& out, const core::BlindedRequest& b) {
  out += "{\"request\":{\"class\":";
  put_str(out, core::name(b.request.token_class));
  out += ",\"key_id\":";
  put_str(out, b.request.key_id);
  out += ",\"blinded_messages\":";
  put_strings(out, b.request.blinded_messages);
  out += "}}";
}

void put_result(std::string& out, const core::TokenInfo& t) {
  out += "{\"stored\":";
  put_int(out, t.stored);
  out += ",\"tokens_available\":";
  put_int(out, t.tokens_available);
  out += '}';
}

void put_result(std::string& out, const protocol::WgKeyInfo& k) {
  out += "{\"wg_public_key\":";
  put_str(out, k.wg_public_key);
  out += ",\"interface_set\":";
  put_bool(out, k.interface_set);
  out += '}';
}

void put_result(std::string& out, const core::Status& s) { put_status(out, s); }

}  // namespace

std::string encode_response(const Response& response) {
  std::string out;
  out.reserve(kInitialLine);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  put_id(out, response.id);
  if (const auto* e = response.error()) {
    out += ",\"error\":{\"code\":";
    put_int(out, e->code);
    out += ",\"message\":";
    put_str(out, e->message);
    out += '}';
  } else {
    out += ",\"result\":";
    std::visit([&](const auto& r) { put_result(out, r); }, std::get<RpcResult>(response.outcome));
  }
  out += "}\n";
  return out;
}

std::string encode_notification(const Notification& n) {
  std::string out;
  out.reserve(kInitialLine);
  out += "{\"jsonrpc\":\"2.0\",\"method\":";
  put_str(out, n.method);
  out += ",\"params\":";
  put_status(out, n.params);
  out += "}\n";
  return out;
}

Notification status_changed(core::Status status) {
  return Notification{std::string(kStatusChanged), std::move(status)};
}

}  // namespace teskal::service::rpc
