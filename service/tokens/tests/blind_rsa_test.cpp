#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "service/tokens/blind_rsa.hpp"
#include "service/tokens/tests/issuer.hpp"
#include "service/tokens/tests/rfc9474_vector.hpp"

namespace teskal::service::tokens {
namespace {

std::vector<std::uint8_t> hex(const char* s) { return *hex_decode(s); }

TEST(BlindRsa, ReproducesTheRfc9474Vector) {
  namespace v = rfc9474;
  auto key = BlindRsaPublicKey::from_components(hex(v::kN), hex(v::kE));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ((*key)->modulus_bits(), 4096u);
  auto prefix = hex(v::kMsgPrefix), salt = hex(v::kSalt), inv = hex(v::kInv), msg = hex(v::kMsg);
  BlindingOverride fixed{prefix, salt, inv};
  auto blinded = (*key)->blind(msg, &fixed);
  ASSERT_TRUE(blinded.ok()) << blinded.error();
  EXPECT_EQ(hex_encode(blinded->blinded_message.span()), v::kBlindedMsg);
  EXPECT_EQ(hex_encode(blinded->inverse.span()), v::kInv);
  auto sig = (*key)->finalize(msg, hex(v::kBlindSig), *blinded);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(hex_encode(*sig), v::kSig);
  EXPECT_TRUE((*key)->verify(msg, blinded->msg_randomizer.span(), *sig));
}

TEST(BlindRsa, PssEncodingMatchesTheVectorsEncodedMessage) {
  // The encoded message is the one value the vector does not pass through the RSA operation.
  namespace v = rfc9474;
  auto input = hex(v::kMsgPrefix);
  auto msg = hex(v::kMsg);
  input.insert(input.end(), msg.begin(), msg.end());
  auto em = emsa_pss_encode(input, hex(v::kSalt), 4096);
  ASSERT_TRUE(em.ok());
  EXPECT_EQ(em->size(), 512u);
  EXPECT_EQ(hex_encode(*em).substr(0, 40), "2be01c5669eb676cb3f0002eb636427d61568f3f");
  EXPECT_EQ(em->back(), 0xBC);
}

TEST(BlindRsa, KeyPolicy) {
  // 2^(bits-1) + 2^(bits-2) + 1: odd, exactly `bits` bits.
  auto modulus = [](unsigned bits) {
    std::vector<std::uint8_t> n((bits + 7) / 8, 0);
    n[0] = static_cast<std::uint8_t>(0xC0 >> ((8 - bits % 8) % 8));
    n.back() |= 1;
    return n;
  };
  std::vector<std::uint8_t> e65537 = {1, 0, 1};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> n, e;
    bool ok;
  } cases[] = {
      {"2048 bits", modulus(2048), e65537, true},
      {"4096 bits", modulus(4096), e65537, true},
      {"2047 bits", modulus(2047), e65537, false},
      {"4097 bits", modulus(4097), e65537, false},
      {"even modulus", [&] { auto n = modulus(2048); n.back() ^= 1; return n; }(), e65537, false},
      {"exponent 1", modulus(2048), {1}, false},
      {"even exponent", modulus(2048), {1, 0, 0}, false},
      {"exponent over 64 bits", modulus(2048), std::vector<std::uint8_t>(9, 0xFF), false},
  };
  for (const auto& c : cases) EXPECT_EQ(BlindRsaPublicKey::from_components(c.n, c.e).ok(), c.ok) << c.name;
}

TEST(BlindRsa, ModulusWithASmallFactorIsRefused) {
  // n = 3 * (2^2046 + 1): a hostile key. Messages and factors divisible by 3 would not be hidden by the
  // blinding, so the batch must fail instead.
  std::vector<std::uint8_t> q(256, 0);
  q[0] = 0x40;
  q.back() = 1;
  std::vector<std::uint8_t> n(256, 0);
  unsigned carry = 0;
  for (std::size_t i = q.size(); i-- > 0;) {
    unsigned v = q[i] * 3u + carry;
    n[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  auto key = BlindRsaPublicKey::from_components(n, std::vector<std::uint8_t>{1, 0, 1});
  ASSERT_TRUE(key.ok()) << key.error();
  std::vector<std::vector<std::uint8_t>> msgs(32, std::vector<std::uint8_t>{1, 2, 3});
  auto r = (*key)->blind_batch(msgs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid input");
}

TEST(BlindRsa, BatchesUnblindIndividually) {
  // Each entry of a batch carries its own inverse: finalizing with another entry's fails.
  const auto& iss = testing::issuer();
  auto key = BlindRsaPublicKey::from_spki(iss.spki());
  ASSERT_TRUE(key.ok()) << key.error();
  std::vector<std::vector<std::uint8_t>> msgs = {{1}, {2}, {3}};
  auto batch = (*key)->blind_batch(msgs);
  ASSERT_TRUE(batch.ok());
  core::IssueTokensRequest req;
  for (const auto& b : *batch) req.blinded_messages.push_back(base64_encode(b.blinded_message.span()));
  auto resp = iss.sign(req);
  for (std::size_t i = 0; i < 3; ++i) {
    auto sig = *base64_decode(resp.blind_signatures[i]);
    EXPECT_TRUE((*key)->finalize(msgs[i], sig, (*batch)[i]).ok()) << i;
    EXPECT_FALSE((*key)->finalize(msgs[i], sig, (*batch)[(i + 1) % 3]).ok()) << i;
    EXPECT_FALSE((*key)->finalize(msgs[(i + 1) % 3], sig, (*batch)[i]).ok()) << i;
  }
}

}  // namespace
}  // namespace teskal::service::tokens
