// Envelope reader and verifier on arbitrary input. Inputs whose payload decodes are also signed with the
// trusted key, so the checks after the signature see fuzzed documents too.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/encoding.hpp"
#include "service/directory/envelope.hpp"
#include "service/directory/payload.hpp"
#include "tools/dirsign/dirsign.hpp"

using namespace teskal;
using namespace teskal::service::directory;

namespace {

const tools::dirsign::KeyPair& key() {
  static const auto k = [] {
    std::array<std::uint8_t, 32> seed;
    seed.fill(1);
    return tools::dirsign::key_from_seed(seed);
  }();
  return k;
}

const TrustStore& trust() {
  static const TrustStore t({parse_trust_key(key().public_base64()).value()});
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = read_signed(text);
  if (!env) return 0;
  // What is written reads back the same.
  auto again = read_signed(std::string_view(write_signed(*env)));
  if (!again || !(*again == *env)) std::abort();

  auto r = verify_envelope(trust(), *env, 1'700'000'000, 0);
  if (r) (void)r->relays.size();
  else (void)r.error().display();

  auto payload = base64_decode(env->payload);
  if (!payload) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto resigned = tools::dirsign::sign(key(), bytes);
  auto v = verify_envelope(trust(), resigned, 1'700'000'000, 0);
  auto d = read_directory(bytes);
  // A signed document is refused after the signature exactly when it does not read.
  if (!d && (v || v.error().kind != EnvelopeError::Kind::PayloadJson)) std::abort();
  if (d && !v && v.error().kind == EnvelopeError::Kind::PayloadJson) std::abort();
  return 0;
}
