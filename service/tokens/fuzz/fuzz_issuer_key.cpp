// Issuer keys as a directory (or a hostile account service) delivers them: base64 of a DER public key and the
// key id that must be its SHA-256. The first byte picks the road: 0, the raw bytes go to the DER reader; else
// the rest is the key's base64 text with the key id computed from what it decodes to, so the input reaches
// the key parsing behind the id check. Whatever is accepted is an RSA-PSS key of 2048 to 4096 bits, and a key
// id that does not match is always refused.

#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "service/tokens/token_store.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::service::tokens;
using teskal::testing::fuzzing::check;

namespace {

std::string sha256_hex(std::span<const std::uint8_t> b) {
  std::uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return hex_encode(std::span<const std::uint8_t>(md, len));
}

// A key taken in has a modulus of the allowed size; blinding with it either works or fails cleanly (an even
// modulus, say, has no blinding inverses).
void check_usable(const BlindRsaPublicKey& key) {
  check(key.modulus_bits() >= kMinModulusBits && key.modulus_bits() <= kMaxModulusBits);
  const std::uint8_t msg[] = {1, 2, 3};
  if (auto b = key.blind(msg)) check(b->blinded_message.size() == key.modulus_len());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0) {
    if (auto k = BlindRsaPublicKey::from_spki(rest)) check_usable(**k);
    return 0;
  }
  core::IssuerKey issuer;
  issuer.public_key = std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
  auto decoded = base64_decode(issuer.public_key);
  issuer.key_id = decoded ? sha256_hex(*decoded) : std::string(64, '0');
  if (data[0] & 1) issuer.key_id[0] = issuer.key_id[0] == 'a' ? 'b' : 'a';  // a key id that does not match
  auto k = decode_issuer_key(issuer);
  if (data[0] & 1) {
    check(!k);
    return 0;
  }
  if (k) {
    check(decoded && BlindRsaPublicKey::from_spki(*decoded).ok());
    check_usable(**k);
  }
  return 0;
}
