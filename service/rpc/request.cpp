#include "service/rpc/request.hpp"

#include <optional>

#include "common/json.hpp"

namespace teskal::service::rpc {

namespace {

using json::FieldSpec;
using json::read_text;
using json::read_texts;
using json::Record;
using json::Repeat;
using json::Unknown;
using json::Value;

// The reader's own error texts never reach the client, so the typed reads below only say whether a value
// has its form.

std::optional<Id> read_id(Value v) {
  if (v.kind() == json::Kind::Uint) return Id{v.as_uint()};
  if (v.kind() == json::Kind::String) return Id{std::string(v.as_string())};
  return std::nullopt;
}

bool read_mode(std::optional<Value> v, core::KillSwitchMode& out) {
  if (!v || !v->is_string()) return false;
  auto m = core::enum_from_name<core::KillSwitchMode>(v->as_string(), core::kKillSwitchNames);
  if (!m) return false;
  out = *m;
  return true;
}

// The parameter records refuse members they do not know; the nested records pass them over, since the
// account service may add members the service has no use for. A repeated member: the last one counts.
std::optional<Record> open(std::optional<Value> v, std::span<const FieldSpec> fields, Unknown unknown) {
  if (!v) return std::nullopt;
  auto r = Record::open(*v, "record", fields, unknown, Repeat::LastWins);
  if (!r) return std::nullopt;
  return std::move(*r);
}

constexpr FieldSpec kConnectFields[] = {{"relay_id", true}, {"kill_switch", false}, {"allow_lan", false}};
constexpr FieldSpec kSetKillSwitchFields[] = {{"kill_switch", true}};
constexpr FieldSpec kLoadDirectoryFields[] = {{"envelope", true}};
constexpr FieldSpec kSignedFields[] = {{"key_id", true}, {"payload", true}, {"signature", true}, {"domain", true}};
constexpr FieldSpec kBlindTokensFields[] = {{"key_id", true}, {"count", true}};
constexpr FieldSpec kStoreTokensFields[] = {{"key_id", true}, {"response", true}};
constexpr FieldSpec kIssueTokensResponseFields[] = {{"blind_signatures", true}};
constexpr FieldSpec kWgInterfaceFields[] = {{"addresses", true}, {"dns", false}};

std::optional<Call> read_connect(std::optional<Value> params) {
  auto r = open(params, kConnectFields, Unknown::Refuse);
  if (!r) return std::nullopt;
  ConnectParams p;
  if (!read_text(r->get(0), p.relay_id)) return std::nullopt;
  if (r->get(1) && !read_mode(r->get(1), p.kill_switch)) return std::nullopt;
  if (auto v = r->get(2)) {
    if (!v->is_bool()) return std::nullopt;
    p.allow_lan = v->as_bool();
  }
  return Call{std::move(p)};
}

std::optional<Call> read_set_kill_switch(std::optional<Value> params) {
  auto r = open(params, kSetKillSwitchFields, Unknown::Refuse);
  SetKillSwitchParams p;
  if (!r || !read_mode(r->get(0), p.kill_switch)) return std::nullopt;
  return Call{p};
}

std::optional<Call> read_load_directory(std::optional<Value> params) {
  auto r = open(params, kLoadDirectoryFields, Unknown::Refuse);
  if (!r) return std::nullopt;
  auto s = open(r->get(0), kSignedFields, Unknown::Skip);
  if (!s) return std::nullopt;
  LoadDirectoryParams p;
  auto& e = p.envelope;
  if (!read_text(s->get(0), e.key_id) || !read_text(s->get(1), e.payload) || !read_text(s->get(2), e.signature) ||
      !read_text(s->get(3), e.domain))
    return std::nullopt;
  return Call{std::move(p)};
}

std::optional<Call> read_blind_tokens(std::optional<Value> params) {
  auto r = open(params, kBlindTokensFields, Unknown::Refuse);
  if (!r) return std::nullopt;
  BlindTokensParams p;
  if (!read_text(r->get(0), p.key_id)) return std::nullopt;
  auto count = json::read_uint(*r->get(1), 0xFFFF'FFFFu, "u32");
  if (!count) return std::nullopt;
  p.count = static_cast<std::uint32_t>(*count);
  return Call{std::move(p)};
}

std::optional<Call> read_store_tokens(std::optional<Value> params) {
  auto r = open(params, kStoreTokensFields, Unknown::Refuse);
  if (!r) return std::nullopt;
  StoreTokensParams p;
  if (!read_text(r->get(0), p.key_id)) return std::nullopt;
  auto resp = open(r->get(1), kIssueTokensResponseFields, Unknown::Skip);
  if (!resp || !read_texts(resp->get(0), p.response.blind_signatures)) return std::nullopt;
  return Call{std::move(p)};
}

std::optional<Call> read_set_wg_interface(std::optional<Value> params) {
  auto r = open(params, kWgInterfaceFields, Unknown::Refuse);
  if (!r) return std::nullopt;
  WgInterfaceParams p;
  if (!read_texts(r->get(0), p.addresses)) return std::nullopt;
  if (auto dns = r->get(1)) {
    if (!dns->is_array()) return std::nullopt;
    p.dns.reserve(dns->size());
    for (auto [k, e] : *dns) {
      if (!e.is_string()) return std::nullopt;
      auto ip = IpAddr::parse(e.as_string());
      if (!ip) return std::nullopt;
      p.dns.push_back(*ip);
    }
  }
  return Call{std::move(p)};
}

// Methods without parameters take "params" absent or null, nothing else.
template <Method M>
std::optional<Call> read_none(std::optional<Value> params) {
  if (params && !params->is_null()) return std::nullopt;
  return Call{std::in_place_index<static_cast<std::size_t>(M)>};
}

using Reader = std::optional<Call> (*)(std::optional<Value>);
constexpr Reader kReaders[] = {
    read_connect,
    read_none<Method::Disconnect>,
    read_set_kill_switch,
    read_none<Method::Status>,
    read_none<Method::Subscribe>,
    read_load_directory,
    read_blind_tokens,
    read_store_tokens,
    read_none<Method::ForgetTokens>,
    read_none<Method::WgPublicKey>,
    read_none<Method::RotateWgKey>,
    read_set_wg_interface,
};
static_assert(std::size(kReaders) == kMethodNames.size());

// Checks on values whose form the typed read already accepted; empty when the call may run.
std::string_view check_call(const Call& call) {
  switch (method_of(call)) {
    case Method::Connect:
      if (!check_relay_id(std::get<ConnectParams>(call).relay_id)) return kInvalidRelayId;
      return {};
    case Method::BlindTokens: {
      auto n = std::get<BlindTokensParams>(call).count;
      if (n < 1 || n > 32) return "count out of range";
      return {};
    }
    case Method::SetWgInterface: {
      auto r = parse_wg_interface(std::get<WgInterfaceParams>(call));
      if (!r) return r.error();
      return {};
    }
    default: return {};
  }
}

Err<Response> reply(std::optional<Id> id, std::int32_t code, std::string_view message) {
  return err(Response::failure(std::move(id), code, message));
}

}  // namespace

Response frame_too_large() { return Response::failure(std::nullopt, kInvalidRequest, "frame too large"); }

Result<Request, Response> decode_request(std::string_view frame) {
  if (frame.size() > kMaxFrame) return err(frame_too_large());
  auto doc = json::parse(frame, json::ParseOptions{kMaxDepth});
  if (!doc) return reply(std::nullopt, kParseError, "parse error");
  Value root = doc->root();
  if (!root.is_object()) return reply(std::nullopt, kInvalidRequest, "missing method");

  // One pass over the members; a repeated member's last occurrence is the one that counts.
  std::optional<Value> id_v, method_v, version_v, params_v;
  for (auto [k, v] : root) {
    if (k == "id")
      id_v = v;
    else if (k == "method")
      method_v = v;
    else if (k == "jsonrpc")
      version_v = v;
    else if (k == "params")
      params_v = v;
  }
  std::optional<Id> id = id_v ? read_id(*id_v) : std::nullopt;

  if (!method_v || !method_v->is_string()) return reply(std::move(id), kInvalidRequest, "missing method");
  auto method = core::enum_from_name<Method>(method_v->as_string(), kMethodNames);
  if (!method) return reply(std::move(id), kMethodNotFound, "method not found");
  // A request without a usable id is answered, never run as a notification.
  if (!id) return reply(std::nullopt, kInvalidRequest, "invalid request");
  if (!version_v || !version_v->is_string() || version_v->as_string() != "2.0")
    return reply(std::move(id), kInvalidRequest, "invalid request");

  auto call = kReaders[static_cast<std::size_t>(*method)](params_v);
  if (!call) return reply(std::move(id), kInvalidParams, "invalid params");
  if (auto refusal = check_call(*call); !refusal.empty()) return reply(std::move(id), kInvalidParams, refusal);
  return Request{std::move(*id), std::move(*call)};
}

Result<void, std::string_view> check_relay_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return err(kInvalidRelayId);
  for (char c : text)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return err(kInvalidRelayId);
  return ok_v;
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto digits = text.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > 255) return std::nullopt;
  }
  if (prefix > (addr->is_v4() ? 32u : 128u) || addr->is_unspecified()) return std::nullopt;
  return IpNetwork{*addr, static_cast<std::uint8_t>(prefix)};
}

Result<std::vector<IpNetwork>, std::string_view> parse_wg_interface(const WgInterfaceParams& params) {
  std::vector<IpNetwork> nets;
  nets.reserve(params.addresses.size());
  for (const auto& a : params.addresses) {
    auto n = parse_ip_network(a);
    if (!n) return err(kInvalidAddress);
    nets.push_back(*n);
  }
  std::size_t v4 = 0, v6 = 0;
  for (const auto& n : nets) ++(n.addr.is_v4() ? v4 : v6);
  if (v4 > 1 || v6 > 1) return err(kOneAddressPerFamily);
  if (params.dns.size() > 4) return err(kInvalidDns);
  for (const auto& d : params.dns)
    if (d.is_unspecified()) return err(kInvalidDns);
  return nets;
}

}  // namespace teskal::service::rpc
