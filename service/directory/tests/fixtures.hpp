#pragma once
// Keys and documents shared by the directory tests.

#include <array>
#include <cctype>
#include <string>

#include "core/model.hpp"
#include "service/directory/trust.hpp"
#include "tools/dirsign/dirsign.hpp"

namespace teskal::service::directory::testing {

inline constexpr std::uint64_t kNow = 1'700'000'000;

inline tools::dirsign::KeyPair test_key(std::uint8_t n = 1) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return tools::dirsign::key_from_seed(seed);
}

inline TrustKey trust_key_of(const tools::dirsign::KeyPair& k) { return parse_trust_key(k.public_base64()).value(); }
inline TrustStore trust_of(const tools::dirsign::KeyPair& k) { return TrustStore({trust_key_of(k)}); }

inline core::Relay relay(std::string id, std::uint32_t weight = 1) {
  core::Relay r;
  r.id = std::move(id);
  r.country = "se";
  r.city = "got";
  r.hosting = core::Hosting::DedicatedRamOnly;
  core::Endpoint e;
  e.transport = core::TransportKind::MasqueH3;
  e.host = r.id + ".relays.example";
  e.port = 443;
  e.addrs = {*IpAddr::parse("192.0.2.7"), *IpAddr::parse("2001:db8::7")};
  r.endpoints.push_back(e);
  r.weight = weight;
  return r;
}

inline core::Directory directory(std::uint64_t serial, std::uint64_t expires_at = kNow + 3600) {
  core::Directory d;
  d.schema_version = 1;
  d.serial = serial;
  d.expires_at = expires_at;
  d.relays = {relay("se-got-001"), relay("de-fra-002")};
  return d;
}

inline core::Signed envelope(const core::Directory& d, const tools::dirsign::KeyPair& key = test_key()) {
  return tools::dirsign::sign(key, tools::dirsign::write_directory(d));
}

// The same text in upper case (hexadecimal forms are accepted in either case).
inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace teskal::service::directory::testing
