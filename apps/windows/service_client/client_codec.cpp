/*
 * Turns requests into single JSON lines, and turns the service's lines back into typed messages.
 * encode_request writes each line by hand, using one put_params overload per call kind that
 * carries data. Reading runs from LineReader::read_line to decode_server_message, which checks
 * UTF-8, parses, then tries read_response before read_notification. Each reader gathers an
 * object's listed members with collect and then checks each one's type, so an unknown member is
 * ignored while a repeated listed one fails the kind. The readers give nullopt, and only
 * decode_server_message turns that into a display text.
 */
#include "apps/windows/service_client/client_codec.hpp"

#include <algorithm>
#include <climits>
#include <array>
#include <cstring>
#include <optional>

#include "common/json.hpp"
#include "common/utf.hpp"
#include "protocol/rpc_json.hpp"

namespace teskal::ui::service_client {

using json::read_text;
using json::read_texts;
using json::Value;
using namespace protocol;

namespace {

// Starting capacity for an encoded line or status text; a longer one grows the string as usual.
constexpr std::size_t kInitialLine = 128;

// ---- Writing ----

void put_params(std::string& out, const ConnectParams& p) {
  out += "{\"relay_id\":";
  append_text(out, p.relay_id);
  out += ",\"kill_switch\":";
  // The kill switch goes out as its name text, not as a number.
  append_text(out, name(p.kill_switch));
  // allow_lan is written as a bare JSON literal, and the closing brace comes with it.
  out += p.allow_lan ? ",\"allow_lan\":true}" : ",\"allow_lan\":false}";
}

void put_params(std::string& out, const SetKillSwitchParams& p) {
  out += "{\"kill_switch\":";
  append_text(out, name(p.kill_switch));
  out += '}';
}

void put_params(std::string& out, const LoadDirectoryParams& p) {
  out += "{\"envelope\":{\"key_id\":";
  append_text(out, p.envelope.key_id);
  out += ",\"payload\":";
  append_text(out, p.envelope.payload);
  out += ",\"signature\":";
  append_text(out, p.envelope.signature);
  out += ",\"domain\":";
  append_text(out, p.envelope.domain);
  out += "}}";
}

void put_params(std::string& out, const BlindTokensParams& p) {
  out += "{\"key_id\":";
  append_text(out, p.key_id);
  out += ",\"count\":";
  append_uint(out, p.count);
  out += '}';
}

void put_params(std::string& out, const StoreTokensParams& p) {
  out += "{\"key_id\":";
  append_text(out, p.key_id);
  out += ",\"response\":{\"blind_signatures\":";
  append_texts(out, p.response.blind_signatures);
  out += "}}";
}

void put_params(std::string& out, const WgInterface& p) {
  out += "{\"addresses\":";
  append_texts(out, p.addresses);
  // The DNS entries become an array of their to_string texts, with a comma before every entry
  // after the first.
  out += ",\"dns\":[";
  for (std::size_t i = 0; i < p.dns.size(); ++i) {
    if (i) out += ',';
    append_text(out, p.dns[i].to_string());
  }
  out += "]}";
}

// ---- Reading ----

// The members of one object kind by name; false when the value is no object or a member is repeated.
template <std::size_t N>
bool collect(Value v, const std::array<std::string_view, N>& names, std::array<std::optional<Value>, N>& out) {
  // An empty object passes with every slot empty; each member reader then decides whether a
  // missing member is allowed.
  if (!v.is_object()) return false;
  // A member whose name is not listed matches no slot and is skipped, so extra members never fail
  // a kind.
  for (auto [k, member] : v) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] != k) continue;
      // A second occurrence of a listed name fails the whole object, e.g. two "state" members.
      if (out[i]) return false;
      out[i] = member;
      break;
    }
  }
  return true;
}

std::optional<std::uint64_t> read_uint(std::optional<Value> v, std::uint64_t max) {
  // Only the unsigned integer kind passes, so -1, 1.5 and any number above max all give none.
  if (!v || v->kind() != json::Kind::Uint || v->as_uint() > max) return std::nullopt;
  return v->as_uint();
}

std::optional<std::uint32_t> read_u32(std::optional<Value> v) {
  // Values up to 4294967295 fit; 4294967296 gives none rather than wrapping.
  auto n = read_uint(v, 0xFFFF'FFFFu);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// An optional text: absent and null both mean none.
bool read_optional_text(std::optional<Value> v, std::optional<std::string>& out) {
  // Leaves out untouched, so a value set before the call stays when the member is absent or null.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.emplace(v->as_string());
  return true;
}

bool read_bool(std::optional<Value> v, bool& out) {
  if (!v || !v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

template <class E, std::size_t N>
bool read_enum(std::optional<Value> v, const std::array<std::string_view, N>& names, E& out) {
  if (!v || !v->is_string()) return false;
  auto e = enum_from_name<E>(v->as_string(), names);
  if (!e) return false;
  out = *e;
  return true;
}

constexpr std::array<std::string_view, 8> kStatusMembers = {
    "protocol_version", "state",       "relay_id",        "transport",
    "reason",           "kill_switch", "firewall_active", "tokens_available"};

std::optional<Status> read_status(Value v) {
  std::array<std::optional<Value>, 8> m;
  if (!collect(v, kStatusMembers, m)) return std::nullopt;
  Status s;
  // protocol_version, tokens_available, state, kill_switch and firewall_active are required with
  // the right type; relay_id, reason and transport may be absent or null.
  auto version = read_u32(m[0]);
  auto tokens = read_u32(m[7]);
  if (!version || !tokens) return std::nullopt;
  s.protocol_version = *version;
  s.tokens_available = *tokens;
  if (!read_enum(m[1], kConnStateNames, s.state) || !read_optional_text(m[2], s.relay_id) ||
      !read_optional_text(m[4], s.reason) || !read_enum(m[5], kKillSwitchNames, s.kill_switch) ||
      !read_bool(m[6], s.firewall_active))
    return std::nullopt;
  // transport is read into a local first, so an absent or null one leaves s.transport as Status
  // default-constructs it.
  if (m[3] && !m[3]->is_null()) {
    TransportKind t{};
    if (!read_enum(m[3], kTransportKindNames, t)) return std::nullopt;
    s.transport = t;
  }
  return s;
}

std::optional<RelaySummary> read_relay_summary(Value v) {
  std::array<std::optional<Value>, 3> m;
  RelaySummary r;
  if (!collect(v, std::array<std::string_view, 3>{"id", "country", "city"}, m) || !read_text(m[0], r.id) ||
      !read_text(m[1], r.country) || !read_text(m[2], r.city))
    return std::nullopt;
  return r;
}

std::optional<DirectoryInfo> read_directory_info(Value v) {
  std::array<std::optional<Value>, 3> m;
  if (!collect(v, std::array<std::string_view, 3>{"serial", "relays", "issuer_key_ids"}, m)) return std::nullopt;
  DirectoryInfo d;
  auto serial = read_uint(m[0], ~std::uint64_t{0});
  // serial takes the whole unsigned 64-bit range; relays must be an array, which may be empty.
  if (!serial || !m[1] || !m[1]->is_array()) return std::nullopt;
  d.serial = *serial;
  d.relays.reserve(m[1]->size());
  // A single relay that fails to read fails the whole directory, not just that entry.
  for (auto [k, e] : *m[1]) {
    auto r = read_relay_summary(e);
    if (!r) return std::nullopt;
    d.relays.push_back(std::move(*r));
  }
  if (!read_texts(m[2], d.issuer_key_ids)) return std::nullopt;
  return d;
}

std::optional<BlindedRequest> read_blinded_request(Value v) {
  std::array<std::optional<Value>, 1> outer;
  // The fields sit one level down, under "request"; without that member the kind fails.
  if (!collect(v, std::array<std::string_view, 1>{"request"}, outer) || !outer[0]) return std::nullopt;
  std::array<std::optional<Value>, 3> m;
  BlindedRequest b;
  auto& r = b.request;
  if (!collect(*outer[0], std::array<std::string_view, 3>{"class", "key_id", "blinded_messages"}, m) ||
      !read_enum(m[0], kTokenClassNames, r.token_class) || !read_text(m[1], r.key_id) ||
      !read_texts(m[2], r.blinded_messages))
    return std::nullopt;
  return b;
}

std::optional<TokenInfo> read_token_info(Value v) {
  std::array<std::optional<Value>, 2> m;
  if (!collect(v, std::array<std::string_view, 2>{"stored", "tokens_available"}, m)) return std::nullopt;
  auto stored = read_u32(m[0]);
  auto available = read_u32(m[1]);
  if (!stored || !available) return std::nullopt;
  return TokenInfo{*stored, *available};
}

std::optional<WgKeyInfo> read_wg_key_info(Value v) {
  std::array<std::optional<Value>, 2> m;
  WgKeyInfo k;
  if (!collect(v, std::array<std::string_view, 2>{"wg_public_key", "interface_set"}, m) ||
      !read_text(m[0], k.wg_public_key) || !read_bool(m[1], k.interface_set))
    return std::nullopt;
  return k;
}

// The result kinds in their fixed order; the first that accepts the value wins.
std::optional<RpcResult> read_result(Value v) {
  if (!v.is_object()) return std::nullopt;
  // Because collect ignores unknown members, an object carrying every Status member reads as a
  // Status even if it also holds a later kind's members. An object with only stored and
  // tokens_available fails Status for lack of protocol_version and reaches TokenInfo.
  if (auto s = read_status(v)) return RpcResult{std::move(*s)};
  if (auto d = read_directory_info(v)) return RpcResult{std::move(*d)};
  if (auto b = read_blinded_request(v)) return RpcResult{std::move(*b)};
  if (auto t = read_token_info(v)) return RpcResult{*t};
  if (auto k = read_wg_key_info(v)) return RpcResult{std::move(*k)};
  return std::nullopt;
}

std::optional<RpcError> read_error(Value v) {
  std::array<std::optional<Value>, 2> m;
  RpcError e;
  // code must be present, and message must read as text.
  if (!collect(v, std::array<std::string_view, 2>{"code", "message"}, m) || !m[0] || !read_text(m[1], e.message))
    return std::nullopt;
  std::int64_t code = 0;
  // Either integer kind is accepted for the code; an unsigned one must be at most INT32_MAX, so
  // 3000000000 fails here.
  if (m[0]->kind() == json::Kind::Int)
    code = m[0]->as_int();
  else if (m[0]->kind() == json::Kind::Uint && m[0]->as_uint() <= INT32_MAX)
    code = static_cast<std::int64_t>(m[0]->as_uint());
  else
    return std::nullopt;
  // The signed kind is held to the 32-bit range as well, so -3000000000 fails.
  if (code < INT32_MIN || code > INT32_MAX) return std::nullopt;
  e.code = static_cast<std::int32_t>(code);
  return e;
}

bool is_version(std::optional<Value> v) { return v && v->is_string() && v->as_string() == "2.0"; }

std::optional<Response> read_response(Value v) {
  if (!v.is_object()) return std::nullopt;
  std::optional<Value> version, id;
  std::optional<std::pair<std::string_view, Value>> outcome;
  // A single pass over the members. jsonrpc and id may each appear only once. The first result or
  // error member decides the outcome, and any later result or error member is ignored like any
  // unknown one.
  for (auto [k, member] : v) {
    if (k == "jsonrpc") {
      if (version) return std::nullopt;
      version = member;
    } else if (k == "id") {
      if (id) return std::nullopt;
      id = member;
    } else if (!outcome && (k == "result" || k == "error")) {
      outcome.emplace(k, member);
    }
  }
  if (!is_version(version) || !outcome) return std::nullopt;
  Response r;
  // The id may be an unsigned number, a text, null or absent; null and absent leave r.id at its
  // default, and any other kind fails the response.
  if (id && id->kind() == json::Kind::Uint)
    r.id = Id{id->as_uint()};
  else if (id && id->is_string())
    r.id = Id{std::string(id->as_string())};
  else if (id && !id->is_null())
    return std::nullopt;
  // A result no kind accepts, or an invalid error object, fails read_response, and
  // decode_server_message then tries the line as a notification.
  if (outcome->first == "result") {
    auto result = read_result(outcome->second);
    if (!result) return std::nullopt;
    r.outcome = std::move(*result);
  } else {
    auto error = read_error(outcome->second);
    if (!error) return std::nullopt;
    r.outcome = std::move(*error);
  }
  return r;
}

std::optional<Notification> read_notification(Value v) {
  std::array<std::optional<Value>, 3> m;
  Notification n;
  // params must be present and read as a Status; the method text is taken as it stands, without
  // checking its name.
  if (!collect(v, std::array<std::string_view, 3>{"jsonrpc", "method", "params"}, m) || !is_version(m[0]) ||
      !read_text(m[1], n.method) || !m[2])
    return std::nullopt;
  auto status = read_status(*m[2]);
  if (!status) return std::nullopt;
  n.params = std::move(*status);
  return n;
}

}  // namespace

std::string encode_request(const Request& request) {
  std::string out;
  out.reserve(kInitialLine);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  append_json(out, request.id);
  out += ",\"method\":";
  append_text(out, method_name(method_of(request.call)));
  std::visit(
      [&](const auto& params) {
        // The requires-expression is true only for call kinds with a put_params overload. Calls of
        // the other kinds get no "params" member at all.
        if constexpr (requires { put_params(out, params); }) {
          out += ",\"params\":";
          put_params(out, params);
        }
      },
      request.call);
  out += "}\n";
  return out;
}

Result<bool, IoError> LineReader::read_line(std::string& line) {
  // Cleared first, so the caller's earlier contents never end up in the new line.
  line.clear();
  bool started = false;
  for (;;) {
    // The buffer is refilled only once it is used up; bytes left over from the previous call are
    // consumed first.
    if (pos_ == len_) {
      auto n = source_.read(buf_);
      if (!n) return err(std::move(n.error()));
      // At end of stream this gives false if this call took no byte, and true if it gathered a
      // partial line with no line feed.
      if (*n == 0) return started;
      pos_ = 0;
      len_ = *n;
    }
    const auto* start = buf_.data() + pos_;
    // The search stops at the room left under kMaxLineBytes, so line never grows past it.
    auto avail = std::min(len_ - pos_, kMaxLineBytes - line.size());
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', avail));
    // Takes everything through the line feed, or all searched bytes when there is none. E.g. a
    // buffer holding "ab\ncd" at pos 0 takes 3 bytes and leaves pos_ at 3, so "cd" starts the next
    // line.
    auto take = lf ? static_cast<std::size_t>(lf - start) + 1 : avail;
    line.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    started = true;
    // A full-length line with no line feed is returned as is, and its remainder begins the next
    // call's line.
    if (lf || line.size() == kMaxLineBytes) return true;
  }
}

Result<ServerMessage, IoError> decode_server_message(std::string_view line) {
  // UTF-8 is checked before parsing, so an invalid byte gives kInvalidUtf8 even when the JSON
  // would fail as well.
  if (!utf::is_valid_utf8(line)) return err(IoError::of(IoErrorKind::InvalidData, kInvalidUtf8));
  auto doc = json::parse(line, json::ParseOptions{kMaxNesting});
  if (!doc) return err(IoError::of(IoErrorKind::InvalidData, doc.error().to_string()));
  auto root = doc->root();
  // Response is tried first, so a line with result or error members reads as a response even if it
  // also has method and params.
  if (auto r = read_response(root)) return ServerMessage{std::move(*r)};
  if (auto n = read_notification(root)) return ServerMessage{std::move(*n)};
  return err(IoError::of(IoErrorKind::InvalidData, kNoMatchingMessage));
}

Result<ReadOutcome, IoError> read_server_message(LineReader& reader) {
  std::string line;
  auto got = reader.read_line(line);
  if (!got) return err(std::move(got.error()));
  // false from read_line means the stream ended between lines.
  if (!*got) return ReadOutcome{StreamClosed{}};
  auto message = decode_server_message(line);
  if (!message) return err(std::move(message.error()));
  // Moves the message from the two-kind variant into the three-kind one.
  return std::visit([](auto&& m) { return ReadOutcome{std::move(m)}; }, std::move(*message));
}

std::string status_to_json(const Status& status) {
  std::string out;
  out.reserve(kInitialLine);
  append_json(out, status);
  return out;
}

// Gives the same text as the event payload, so the page sees one status format.
std::string to_command_result(Status status) { return status_to_json(status); }

}  // namespace teskal::ui::service_client
