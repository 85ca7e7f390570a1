#include "protocol/rpc_json.hpp"

#include <charconv>

#include "common/json.hpp"

namespace teskal::protocol {

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_text(std::string& out, std::string_view s) { json::append_escaped(out, s); }

void append_texts(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_text(out, v[i]);
  }
  out += ']';
}

void append_json(std::string& out, const Status& s) {
  out += "{\"protocol_version\":";
  append_uint(out, s.protocol_version);
  out += ",\"state\":";
  append_text(out, name(s.state));
  if (s.relay_id) {
    out += ",\"relay_id\":";
    append_text(out, *s.relay_id);
  }
  if (s.transport) {
    out += ",\"transport\":";
    append_text(out, name(*s.transport));
  }
  if (s.reason) {
    out += ",\"reason\":";
    append_text(out, *s.reason);
  }
  out += ",\"kill_switch\":";
  append_text(out, name(s.kill_switch));
  out += s.firewall_active ? ",\"firewall_active\":true" : ",\"firewall_active\":false";
  out += ",\"tokens_available\":";
  append_uint(out, s.tokens_available);
  out += '}';
}

void append_json(std::string& out, const DirectoryInfo& d) {
  out += "{\"serial\":";
  append_uint(out, d.serial);
  out += ",\"relays\":[";
  for (std::size_t i = 0; i < d.relays.size(); ++i) {
    const auto& r = d.relays[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    append_text(out, r.id);
    out += ",\"country\":";
    append_text(out, r.country);
    out += ",\"city\":";
    append_text(out, r.city);
    out += '}';
  }
  out += "],\"issuer_key_ids\":";
  append_texts(out, d.issuer_key_ids);
  out += '}';
}

void append_json(std::string& out, const IssueTokensRequest& r) {
  out += "{\"class\":";
  append_text(out, name(r.token_class));
  out += ",\"key_id\":";
  append_text(out, r.key_id);
  out += ",\"blinded_messages\":";
  append_texts(out, r.blinded_messages);
  out += '}';
}

void append_json(std::string& out, const BlindedRequest& b) {
  out += "{\"request\":";
  append_json(out, b.request);
  out += '}';
}

void append_json(std::string& out, const TokenInfo& t) {
  out += "{\"stored\":";
  append_uint(out, t.stored);
  out += ",\"tokens_available\":";
  append_uint(out, t.tokens_available);
  out += '}';
}

void append_json(std::string& out, const WgKeyInfo& k) {
  out += "{\"wg_public_key\":";
  append_text(out, k.wg_public_key);
  out += k.interface_set ? ",\"interface_set\":true}" : ",\"interface_set\":false}";
}

void append_json(std::string& out, const RpcResult& r) {
  std::visit([&](const auto& v) { append_json(out, v); }, r);
}

void append_json(std::string& out, const Id& id) {
  if (auto n = std::get_if<std::uint64_t>(&id))
    append_uint(out, *n);
  else
    append_text(out, std::get<std::string>(id));
}

}  // namespace teskal::protocol
