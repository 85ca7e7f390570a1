#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <filesystem>

#include "common/encoding.hpp"
#include "platform/base/process.hpp"
#include "service/directory/tests/fixtures.hpp"
#include "service/directory/trust.hpp"

namespace teskal::service::directory {
namespace {

using testing::test_key;
using testing::upper;

TEST(TrustKey, HexAndBase64FormsGiveTheSameKeyAndId) {
  auto k = test_key();
  auto hex = upper(hex_encode(k.public_key));
  auto b64 = k.public_base64();
  ASSERT_EQ(b64.size(), 44u);
  auto a = parse_trust_key(hex);
  auto b = parse_trust_key(b64);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(TrustStore::key_id(*a), hex_encode(std::span<const std::uint8_t>(k.public_key.data(), 8)));
  EXPECT_EQ(TrustStore::key_id(*a), k.key_id());
  EXPECT_EQ(TrustStore::key_id(*a).size(), 16u);
}

TEST(TrustKey, ParseOutcomes) {
  auto k = test_key();
  auto b64 = k.public_base64();
  // 64 characters that are valid base64 but not hex (one 'g'): they decode to 48 bytes.
  std::string hexish = hex_encode(k.public_key);
  hexish[10] = 'g';
  // 32 bytes leave two unused bits in the last character; setting one makes the text non-canonical.
  std::string noncanonical = b64;
  noncanonical[42] = static_cast<char>(noncanonical[42] == 'A' ? 'B' : noncanonical[42] + 1);
  std::array<std::uint8_t, 32> not_point{};
  // y = 2 has no x on the curve.
  not_point[0] = 2;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"spaces and line breaks around", "  \t" + b64 + "\r\n", ""},
      {"unicode white space around", "\u3000\u00a0" + hex_encode(k.public_key) + "\u2029", ""},
      {"unpadded base64", b64.substr(0, 43), "trust key is neither hex nor base64"},
      {"base64 with leftover bits set", noncanonical, "trust key is neither hex nor base64"},
      {"base64 with a space inside", b64.substr(0, 20) + " " + b64.substr(20), "trust key is neither hex nor base64"},
      {"one non-hex digit in 64", hexish, "trust key must be 32 bytes"},
      {"31 bytes", base64_encode(std::span<const std::uint8_t>(k.public_key.data(), 31)), "trust key must be 32 bytes"},
      {"empty", "   ", "trust key must be 32 bytes"},
      {"not a curve point", hex_encode(not_point), "invalid Ed25519 key"},
      // The identity: of small order, still a point; verification refuses it later.
      {"small-order point", "0100000000000000000000000000000000000000000000000000000000000000", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_trust_key(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(TrustKey, CurvePointTestAgreesWithAnIndependentOne) {
  // The reference is a few lines of Python arithmetic (Euler's criterion on x^2 = (y^2 - 1) / (d y^2 + 1)),
  // which shares nothing with our BIGNUM code. Non-canonical y (at or above p) is included.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::array<std::uint8_t, 32>> samples(300);
  for (auto& b : samples) randombytes_buf(b.data(), b.size());
  for (std::uint8_t i = 0; i < 19; ++i) {  // y = p + i, both signs
    std::array<std::uint8_t, 32> b;
    b.fill(0xFF);
    b[0] = static_cast<std::uint8_t>(0xED + i);
    b[31] = i % 2 ? 0xFF : 0x7F;
    samples.push_back(b);
  }
  std::string arg;
  for (const auto& b : samples) arg += hex_encode(b) + ",";
  arg.pop_back();
  const char* script = R"(
import sys
p = 2**255 - 19
d = (-121665 * pow(121666, p - 2, p)) % p
out = []
for h in sys.argv[1].split(','):
    y = (int.from_bytes(bytes.fromhex(h), 'little') & ((1 << 255) - 1)) % p
    u = (y * y - 1) % p
    v = (d * y * y + 1) % p
    t = u * pow(v, p - 2, p) % p
    out.append('1' if t == 0 or pow(t, (p - 1) // 2, p) == 1 else '0')
print(''.join(out))
)";
  auto run = platform::run_process({"/usr/bin/python3", "-c", script, arg});
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->exit_code, 0) << run->output;
  ASSERT_GE(run->output.size(), samples.size());
  int points = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bool ours = is_curve_point(samples[i]);
    EXPECT_EQ(ours, run->output[i] == '1') << hex_encode(samples[i]);
    points += ours;
  }
  // Roughly half of all y have a point: both outcomes were exercised.
  EXPECT_GT(points, 100);
  EXPECT_LT(points, 220);
}

}  // namespace
}  // namespace teskal::service::directory
