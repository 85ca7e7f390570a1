#include "tools/dirsign/dirsign.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <stdexcept>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "service/directory/payload.hpp"

namespace teskal::tools::dirsign {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium unavailable");
}

}  // namespace

std::string KeyPair::public_base64() const { return base64_encode(public_key); }
std::string KeyPair::key_id() const { return hex_encode(std::span<const std::uint8_t>(public_key.data(), 8)); }

KeyPair key_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  KeyPair k;
  k.seed = SecretArray<32>(seed);
  SecretArray<64> sk;
  crypto_sign_seed_keypair(k.public_key.data(), sk.data(), k.seed.data());
  return k;
}

KeyPair generate_key() {
  ensure_sodium();
  SecretArray<32> seed;
  randombytes_buf(seed.data(), seed.size());
  return key_from_seed(seed.span());
}

core::Signed sign(const KeyPair& key, std::string_view payload, std::string_view domain) {
  ensure_sodium();
  std::vector<std::uint8_t> msg(domain.begin(), domain.end());
  msg.push_back(0);
  msg.insert(msg.end(), payload.begin(), payload.end());
  SecretArray<64> sk;
  std::array<std::uint8_t, 32> pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed.data());
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  return core::Signed{key.key_id(), base64_encode(as_bytes(payload)), base64_encode(sig), std::string(domain)};
}

std::string write_directory(const core::Directory& d) {
  json::Writer w;
  w.begin_object()
      .member("schema_version", d.schema_version)
      .member("serial", d.serial)
      .member("expires_at", d.expires_at)
      .key("relays")
      .begin_array();
  for (const auto& r : d.relays) {
    w.begin_object()
        .member("id", r.id)
        .member("country", r.country)
        .member("city", r.city)
        .member("hosting", core::name(r.hosting))
        .key("endpoints")
        .begin_array();
    for (const auto& e : r.endpoints) {
      w.begin_object().member("transport", core::name(e.transport)).member("host", e.host).member("port", std::uint64_t{e.port});
      if (e.port_range_end) w.member("port_range_end", std::uint64_t{*e.port_range_end});
      if (e.wg_public_key) w.member("wg_public_key", *e.wg_public_key);
      if (!e.addrs.empty()) {
        w.key("addrs").begin_array();
        for (const auto& a : e.addrs) w.value(a.to_string());
        w.end_array();
      }
      w.end_object();
    }
    w.end_array().member("weight", r.weight).end_object();
  }
  w.end_array().key("issuer_keys").begin_array();
  for (const auto& k : d.issuer_keys)
    w.begin_object()
        .member("key_id", k.key_id)
        .member("public_key", k.public_key)
        .member("not_after", k.not_after)
        .member("class", core::name(k.token_class))
        .end_object();
  w.end_array().end_object();
  return std::move(w).str();
}

std::optional<std::string> issuer_key_id(std::string_view public_key_base64) {
  auto der = base64_decode(public_key_base64);
  if (!der) return std::nullopt;
  std::uint8_t md[32];
  unsigned int len = 0;
  if (EVP_Digest(der->data(), der->size(), md, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return hex_encode(std::span<const std::uint8_t>(md, len));
}

Result<core::Directory, std::string> directory_from_description(std::string_view text, std::uint64_t now) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error().to_string());
  auto root = doc->root();
  if (!root.is_object()) return err(std::string("description must be a JSON object"));
  auto uint_member = [&](json::Value obj, std::string_view name) -> Result<std::optional<std::uint64_t>, std::string> {
    auto v = obj.find(name);
    if (!v) return std::optional<std::uint64_t>{};
    auto n = json::read_uint(*v, UINT64_MAX, "u64");
    if (!n) return err(std::string(name) + ": " + n.error().to_string());
    return std::optional<std::uint64_t>(*n);
  };
  core::Directory d;
  d.schema_version = 1;
  auto schema = uint_member(root, "schema_version");
  auto serial = uint_member(root, "serial");
  auto expires_at = uint_member(root, "expires_at");
  auto expires_in = uint_member(root, "expires_in");
  for (auto* r : {&schema, &serial, &expires_at, &expires_in})
    if (!*r) return err(r->error());
  if (*schema) d.schema_version = static_cast<std::uint32_t>(**schema);
  if (!*serial) return err(std::string("serial is required"));
  d.serial = **serial;
  if (*expires_at) d.expires_at = **expires_at;
  else if (*expires_in) d.expires_at = now + **expires_in;
  else return err(std::string("expires_at or expires_in is required"));

  if (auto relays = root.find("relays")) {
    if (!relays->is_array()) return err(std::string("relays must be an array"));
    for (auto [k, v] : *relays) {
      auto r = service::directory::read_relay(v);
      if (!r) return err("relay: " + r.error().to_string());
      d.relays.push_back(std::move(r).value());
    }
  }
  if (auto keys = root.find("issuer_keys")) {
    if (!keys->is_array()) return err(std::string("issuer_keys must be an array"));
    for (auto [k, v] : *keys) {
      if (!v.is_object()) return err(std::string("issuer key must be an object"));
      core::IssuerKey key;
      auto pk = v.find("public_key");
      if (!pk || !pk->is_string()) return err(std::string("issuer key: public_key is required"));
      key.public_key = std::string(pk->as_string());
      if (auto id = v.find("key_id"); id && id->is_string()) {
        key.key_id = std::string(id->as_string());
      } else {
        auto computed = issuer_key_id(key.public_key);
        if (!computed) return err(std::string("issuer key: public_key is not base64"));
        key.key_id = *computed;
      }
      auto not_after = uint_member(v, "not_after");
      auto not_after_in = uint_member(v, "not_after_in");
      if (!not_after) return err(not_after.error());
      if (!not_after_in) return err(not_after_in.error());
      if (*not_after) key.not_after = **not_after;
      else if (*not_after_in) key.not_after = now + **not_after_in;
      else return err(std::string("issuer key: not_after or not_after_in is required"));
      if (auto c = v.find("class")) {
        auto i = json::read_enum(*c, core::kTokenClassNames);
        if (!i) return err("issuer key: " + i.error().to_string());
        key.token_class = static_cast<core::TokenClass>(*i);
      }
      d.issuer_keys.push_back(std::move(key));
    }
  }
  return d;
}

}  // namespace teskal::tools::dirsign
