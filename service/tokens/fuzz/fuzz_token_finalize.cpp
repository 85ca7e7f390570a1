// The issuer's answer to a batch of blinded token requests, as a hostile or broken account service might send
// it. The first byte sets the batch size (1 to 4) and the road: the rest replaces the answer's signatures as
// lines of text, or is XORed onto the genuine answer's decoded signatures, or drops or repeats one of them.
// Tokens are kept only when every signature verifies, which an altered answer never does; the batch is used
// up either way and nothing else in the store changes.

#include "common/encoding.hpp"
#include "service/tokens/tests/issuer.hpp"
#include "service/tokens/token_store.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::service::tokens;
using teskal::testing::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const service::tokens::testing::TestIssuer issuer(2048);
  const std::uint64_t now = 1'000'000;
  const auto key = issuer.issuer_key(now + 3600);
  const std::uint32_t count = 1 + (data[0] & 3);
  TokenStore store;
  auto request = store.prepare(key, count, now);
  check(request.ok());
  const auto genuine = issuer.sign(*request);
  auto answer = genuine;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch ((data[0] >> 2) & 3) {
    case 0: {  // lines of text in place of the signatures
      answer.blind_signatures.clear();
      std::string text(rest.begin(), rest.end());
      for (std::size_t at = 0; at <= text.size() && answer.blind_signatures.size() < 8;) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        answer.blind_signatures.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
      break;
    }
    case 1: {  // bytes flipped in the decoded signatures
      for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        auto& s = answer.blind_signatures[rest[i] % count];
        auto raw = *base64_decode(s);
        raw[rest[i + 1] % raw.size()] ^= static_cast<std::uint8_t>(1 + (i & 0x7F));
        s = base64_encode(raw);
      }
      break;
    }
    case 2:  // one dropped, or one repeated in place of another
      if (rest.empty() || count == 1) answer.blind_signatures.pop_back();
      else answer.blind_signatures[rest[0] % count] = answer.blind_signatures[(rest[0] + 1) % count];
      break;
    default:  // the genuine answer, whose tokens are kept
      break;
  }
  auto stored = store.finalize(key.key_id, answer);
  check(!store.has_pending(key.key_id));
  if (answer == genuine) {
    check(stored.ok() && *stored == count && store.count_usable(now) == count);
  } else {
    check(!stored && stored.error() == kBadIssuerResponse && store.size() == 0);
  }
  return 0;
}
