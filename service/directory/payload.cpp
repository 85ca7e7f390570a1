#include "service/directory/payload.hpp"

#include <array>
#include <limits>

#include "common/ip.hpp"

namespace teskal::service::directory {
namespace {

using json::FieldSpec;
using json::Record;
using json::Value;

#define TRY_ASSIGN(lhs, expr)              \
  do {                                     \
    auto r_ = (expr);                      \
    if (!r_) return err(std::move(r_).error()); \
    lhs = std::move(r_).value();           \
  } while (0)

Result<std::string, json::Error> text(Value v) {
  auto s = json::read_string(v);
  if (!s) return err(std::move(s).error());
  return std::string(*s);
}

template <class T>
Result<T, json::Error> uint_of(Value v, std::string_view width) {
  auto n = json::read_uint(v, std::numeric_limits<T>::max(), width);
  if (!n) return err(std::move(n).error());
  return static_cast<T>(*n);
}

template <class E, std::size_t N>
Result<E, json::Error> enum_of(Value v, const std::array<std::string_view, N>& names) {
  auto i = json::read_enum(v, names);
  if (!i) return err(std::move(i).error());
  return static_cast<E>(*i);
}

// Each element read by `read`, document order kept.
template <class T, class F>
Result<std::vector<T>, json::Error> list_of(Value v, F read) {
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (auto [k, elem] : v) {
    auto r = read(elem);
    if (!r) return err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<IpAddr, json::Error> ip_of(Value v) {
  if (!v.is_string()) return err(json::invalid_type(v, "IP address"));
  auto a = IpAddr::parse(v.as_string());
  if (!a) return err(v.error("invalid IP address syntax"));
  return *a;
}

constexpr FieldSpec kDirectoryFields[] = {
    {"schema_version", true}, {"serial", true}, {"expires_at", true}, {"relays", true}, {"issuer_keys", true}};
constexpr FieldSpec kRelayFields[] = {{"id", true},        {"country", true},   {"city", true},
                                      {"hosting", true},   {"endpoints", true}, {"weight", true}};
constexpr FieldSpec kEndpointFields[] = {{"transport", true},       {"host", true},           {"port", true},
                                         {"port_range_end", false}, {"wg_public_key", false}, {"addrs", false}};
constexpr FieldSpec kIssuerKeyFields[] = {
    {"key_id", true}, {"public_key", true}, {"not_after", true}, {"class", true}};

}  // namespace

Result<core::Endpoint, json::Error> read_endpoint(Value v) {
  auto rec = Record::open(v, "struct Endpoint", kEndpointFields);
  if (!rec) return err(std::move(rec).error());
  core::Endpoint e;
  TRY_ASSIGN(e.transport, (enum_of<core::TransportKind>(*rec->get(0), core::kTransportKindNames)));
  TRY_ASSIGN(e.host, text(*rec->get(1)));
  TRY_ASSIGN(e.port, uint_of<std::uint16_t>(*rec->get(2), "u16"));
  if (auto f = rec->get(3); f && !f->is_null()) TRY_ASSIGN(e.port_range_end, uint_of<std::uint16_t>(*f, "u16"));
  if (auto f = rec->get(4); f && !f->is_null()) TRY_ASSIGN(e.wg_public_key, text(*f));
  if (auto f = rec->get(5)) TRY_ASSIGN(e.addrs, list_of<IpAddr>(*f, ip_of));
  return e;
}

Result<core::Relay, json::Error> read_relay(Value v) {
  auto rec = Record::open(v, "struct Relay", kRelayFields);
  if (!rec) return err(std::move(rec).error());
  core::Relay r;
  TRY_ASSIGN(r.id, text(*rec->get(0)));
  TRY_ASSIGN(r.country, text(*rec->get(1)));
  TRY_ASSIGN(r.city, text(*rec->get(2)));
  TRY_ASSIGN(r.hosting, (enum_of<core::Hosting>(*rec->get(3), core::kHostingNames)));
  TRY_ASSIGN(r.endpoints, list_of<core::Endpoint>(*rec->get(4), [](Value e) { return read_endpoint(e); }));
  TRY_ASSIGN(r.weight, uint_of<std::uint32_t>(*rec->get(5), "u32"));
  return r;
}

Result<core::IssuerKey, json::Error> read_issuer_key(Value v) {
  auto rec = Record::open(v, "struct IssuerKey", kIssuerKeyFields);
  if (!rec) return err(std::move(rec).error());
  core::IssuerKey k;
  TRY_ASSIGN(k.key_id, text(*rec->get(0)));
  TRY_ASSIGN(k.public_key, text(*rec->get(1)));
  TRY_ASSIGN(k.not_after, uint_of<std::uint64_t>(*rec->get(2), "u64"));
  TRY_ASSIGN(k.token_class, (enum_of<core::TokenClass>(*rec->get(3), core::kTokenClassNames)));
  return k;
}

Result<core::Directory, json::Error> read_directory(Value v) {
  auto rec = Record::open(v, "struct Directory", kDirectoryFields);
  if (!rec) return err(std::move(rec).error());
  core::Directory d;
  TRY_ASSIGN(d.schema_version, uint_of<std::uint32_t>(*rec->get(0), "u32"));
  TRY_ASSIGN(d.serial, uint_of<std::uint64_t>(*rec->get(1), "u64"));
  TRY_ASSIGN(d.expires_at, uint_of<std::uint64_t>(*rec->get(2), "u64"));
  TRY_ASSIGN(d.relays, list_of<core::Relay>(*rec->get(3), [](Value r) { return read_relay(r); }));
  TRY_ASSIGN(d.issuer_keys, list_of<core::IssuerKey>(*rec->get(4), [](Value k) { return read_issuer_key(k); }));
  return d;
}

Result<core::Directory, json::Error> read_directory(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(std::move(doc).error());
  return read_directory(doc->root());
}

}  // namespace teskal::service::directory
