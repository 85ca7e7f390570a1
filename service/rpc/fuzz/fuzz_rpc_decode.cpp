// Every line yields exactly one of: a request whose values passed their checks, or one well-formed error
// line carrying a code and message the service may send.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "service/rpc/request.hpp"

using namespace teskal;
using namespace teskal::service::rpc;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool known_error(const RpcError& e) {
  static constexpr std::pair<std::int32_t, std::string_view> kAllowed[] = {
      {kInvalidRequest, "frame too large"}, {kParseError, "parse error"},
      {kInvalidRequest, "missing method"},  {kMethodNotFound, "method not found"},
      {kInvalidRequest, "invalid request"}, {kInvalidParams, "invalid params"},
      {kInvalidParams, kInvalidRelayId},    {kInvalidParams, "count out of range"},
      {kInvalidParams, kInvalidAddress},    {kInvalidParams, kOneAddressPerFamily},
      {kInvalidParams, kInvalidDns}};
  for (auto [code, msg] : kAllowed)
    if (e.code == code && e.message == msg) return true;
  return false;
}

// One line, one "\n" at its end, strict JSON before it; gives the parsed object's id member.
json::Value check_line(const std::string& line, json::Document& holder) {
  check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  check(line.find('\r') == std::string::npos);
  auto doc = json::parse(std::string_view(line).substr(0, line.size() - 1));
  check(doc.ok());
  holder = std::move(*doc);
  auto root = holder.root();
  check(root.is_object() && root.size() == 3);
  check(root.key_at(0) == "jsonrpc" && root.at(0).as_string() == "2.0" && root.key_at(1) == "id");
  return root.at(1);
}

bool same_id(json::Value v, const Id& id) {
  if (auto n = std::get_if<std::uint64_t>(&id)) return v.kind() == json::Kind::Uint && v.as_uint() == *n;
  return v.is_string() && v.as_string() == std::get<std::string>(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto r = decode_request(frame);
  json::Document doc;
  if (!r) {
    const Response& resp = r.error();
    check(resp.error() != nullptr && known_error(*resp.error()));
    // Id-less codes never carry one; params errors always do.
    if (resp.error()->code == kParseError || resp.error()->message == "frame too large") check(!resp.id);
    if (resp.error()->code == kInvalidParams) check(resp.id.has_value());
    auto id = check_line(encode_response(resp), doc);
    check(resp.id ? same_id(id, *resp.id) : id.is_null());
    return 0;
  }
  const Request& req = *r;
  switch (method_of(req.call)) {
    case Method::Connect: check(check_relay_id(std::get<ConnectParams>(req.call).relay_id).ok()); break;
    case Method::BlindTokens: {
      auto n = std::get<BlindTokensParams>(req.call).count;
      check(n >= 1 && n <= 32);
      break;
    }
    case Method::SetWgInterface: check(parse_wg_interface(std::get<WgInterfaceParams>(req.call)).ok()); break;
    default: break;
  }
  // The id goes back exactly as it came.
  auto id = check_line(encode_response(Response::success(req.id, core::Status{})), doc);
  check(same_id(id, req.id));
  return 0;
}
