#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cctype>
#include <unistd.h>

#include "common/encoding.hpp"
#include "platform/base/process.hpp"
#include "service/directory/envelope.hpp"
#include "service/directory/tests/fixtures.hpp"

namespace teskal::service::directory {
namespace {

using Kind = EnvelopeError::Kind;
using testing::kNow;
using testing::test_key;
using testing::upper;

// Adds the group order L to the S half of a signature: the same S modulo L, but no longer canonical.
std::string add_order_to_s(const std::string& sig_b64) {
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto sig = *base64_decode(sig_b64);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return base64_encode(sig);
}

TEST(Envelope, OwnSignatureVerifies) {
  auto key = test_key();
  auto dir = testing::directory(5);
  auto r = verify_envelope(testing::trust_of(key), testing::envelope(dir, key), kNow, 4);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, dir);
}

TEST(Envelope, IndependentSignerVerifies) {
  // A signer that shares no code with ours: Debian's python3-cryptography.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  auto dir = std::filesystem::temp_directory_path() / ("teskal-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto payload = tools::dirsign::write_directory(testing::directory(9));
  std::ofstream(dir / "payload") << payload;
  const char* script = R"(
import sys, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
payload = open(sys.argv[1], 'rb').read()
k = Ed25519PrivateKey.generate()
pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
sig = k.sign(b'teskal/directory/v1\x00' + payload)
print(pub.hex())
print(base64.b64encode(sig).decode())
)";
  auto run = platform::run_process({"/usr/bin/python3", "-c", script, (dir / "payload").string()});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(run.ok()) << run.error().display();
  ASSERT_EQ(run->exit_code, 0) << run->output;
  auto nl = run->output.find('\n');
  std::string pub_hex = run->output.substr(0, nl);
  std::string sig = run->output.substr(nl + 1, 88);
  auto trust_key = parse_trust_key(pub_hex);
  ASSERT_TRUE(trust_key.ok()) << trust_key.error();
  Signed env{pub_hex.substr(0, 16), base64_encode(as_bytes(payload)), sig, "teskal/directory/v1"};
  auto r = verify_envelope(TrustStore({*trust_key}), env, kNow, 0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->serial, 9u);
  // One flipped payload byte and the independent signature no longer holds.
  auto tampered = payload;
  tampered[tampered.find("se-got")] = 'S';
  env.payload = base64_encode(as_bytes(tampered));
  EXPECT_EQ(verify_envelope(TrustStore({*trust_key}), env, kNow, 0).error().kind, Kind::BadSignature);
}

TEST(Envelope, Refusals) {
  auto key = test_key();
  auto other = test_key(2);
  auto good = testing::envelope(testing::directory(5), key);
  auto sign_raw = [&](std::string_view payload) { return tools::dirsign::sign(key, payload); };
  auto with_dir = [&](std::uint32_t schema, std::uint64_t serial, std::uint64_t expires_at) {
    auto d = testing::directory(serial, expires_at);
    d.schema_version = schema;
    return testing::envelope(d, key);
  };
  // The identity point as a trust key and the matching "any message" forgery (R = identity, S = 0): accepted by
  // lenient verifiers, never by ours.
  std::array<std::uint8_t, 32> identity{1};
  auto small_key = parse_trust_key(hex_encode(identity));
  ASSERT_TRUE(small_key.ok());
  std::array<std::uint8_t, 64> forged_sig{1};
  auto forged = good;
  forged.key_id = "0100000000000000";
  forged.signature = base64_encode(forged_sig);

  struct Case {
    const char* name;
    Signed env;
    TrustStore trust;
    std::uint64_t now;
    std::uint64_t min;
    Kind kind;
    std::string text;
  };
  auto mutate = [&](std::function<void(Signed&)> f) {
    Signed e = good;
    f(e);
    return e;
  };
  TrustStore trust = testing::trust_of(key);
  std::vector<Case> cases = {
      {"domain differs in its last character, all else wrong too", mutate([](Signed& e) {
         e.domain = "teskal/directory/v2";
         e.key_id = "nope";
         e.signature = "!";
         e.payload = "!";
       }),
       trust, kNow, 0, Kind::DomainMismatch, "envelope domain does not match expected teskal/directory/v1"},
      {"domain with a trailing zero byte", mutate([](Signed& e) { e.domain.push_back('\0'); }), trust, kNow, 0,
       Kind::DomainMismatch, "envelope domain does not match expected teskal/directory/v1"},
      {"key id of 65 bytes", mutate([](Signed& e) { e.key_id.assign(65, 'a'); }), trust, kNow, 0, Kind::TooLarge,
       "envelope exceeds 50331648 bytes"},
      {"key id in upper case", mutate([&](Signed& e) { e.key_id = upper(e.key_id); }), trust, kNow, 0,
       Kind::UnknownKey, "unknown signing key id"},
      {"empty trust store", good, TrustStore{}, kNow, 0, Kind::UnknownKey, "unknown signing key id"},
      {"payload with padding stripped", mutate([](Signed& e) {
         while (e.payload.back() == '=') e.payload.pop_back();
         if (e.payload.size() % 4 == 0) e.payload.pop_back();
       }),
       trust, kNow, 0, Kind::Malformed, "malformed envelope: payload"},
      {"payload with a line break", mutate([](Signed& e) { e.payload.insert(4, "\n"); }), trust, kNow, 0,
       Kind::Malformed, "malformed envelope: payload"},
      {"payload with leftover bits set", mutate([](Signed& e) { e.payload = "ex=="; }), trust, kNow, 0,
       Kind::Malformed, "malformed envelope: payload"},
      {"signature with leftover bits set", mutate([](Signed& e) { e.signature[85] = 'B'; }), trust, kNow, 0,
       Kind::Malformed, "malformed envelope: signature"},
      {"signature not base64", mutate([](Signed& e) { e.signature[3] = '*'; }), trust, kNow, 0, Kind::Malformed,
       "malformed envelope: signature"},
      {"signature of 63 bytes", mutate([](Signed& e) {
         e.signature = base64_encode(std::vector<std::uint8_t>(63, 7));
       }),
       trust, kNow, 0, Kind::Malformed, "malformed envelope: signature length"},
      {"signature of 65 bytes", mutate([](Signed& e) {
         e.signature = base64_encode(std::vector<std::uint8_t>(65, 7));
       }),
       trust, kNow, 0, Kind::Malformed, "malformed envelope: signature length"},
      {"signed by another key", mutate([&](Signed& e) {
         e.signature = tools::dirsign::sign(other, tools::dirsign::write_directory(testing::directory(5))).signature;
       }),
       trust, kNow, 0, Kind::BadSignature, "bad signature"},
      {"S not below the group order", mutate([](Signed& e) { e.signature = add_order_to_s(e.signature); }), trust,
       kNow, 0, Kind::BadSignature, "bad signature"},
      {"small-order key and R", forged, TrustStore({*small_key}), kNow, 0, Kind::BadSignature, "bad signature"},
      {"text after the document", sign_raw(tools::dirsign::write_directory(testing::directory(5)) + " x"), trust, kNow,
       0, Kind::PayloadJson, ""},
      {"schema 2, also expired", with_dir(2, 5, kNow - 1), trust, kNow, 0, Kind::UnsupportedSchema,
       "unsupported schema version 2"},
      {"expires now", with_dir(1, 5, kNow), trust, kNow, 0, Kind::Expired,
       "document expired at 1700000000, now 1700000000"},
      {"serial equal to the minimum", with_dir(1, 5, kNow + 1), trust, kNow, 5, Kind::Rollback,
       "rollback: serial 5 is not newer than 5"},
      {"serial 0 with minimum 0", with_dir(1, 0, kNow + 1), trust, kNow, 0, Kind::Rollback,
       "rollback: serial 0 is not newer than 0"},
      {"older serial", with_dir(1, 3, kNow + 1), trust, kNow, 7, Kind::Rollback,
       "rollback: serial 3 is not newer than 7"},
  };
  for (const auto& c : cases) {
    auto r = verify_envelope(c.trust, c.env, c.now, c.min);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
  }
}

TEST(Envelope, ErrorsKeepTheReceivedValuesOutOfTheirText) {
  auto good = testing::envelope(testing::directory(5));
  auto e = good;
  e.domain = "evil/domain";
  auto r = verify_envelope(testing::trust_of(test_key()), e, kNow, 0);
  EXPECT_EQ(r.error().received, "evil/domain");
  EXPECT_EQ(r.error().display().find("evil"), std::string::npos);
  e = good;
  e.key_id = "feedfacefeedface";
  r = verify_envelope(testing::trust_of(test_key()), e, kNow, 0);
  EXPECT_EQ(r.error().received, "feedfacefeedface");
  EXPECT_EQ(r.error().display(), "unknown signing key id");
}

TEST(Envelope, PayloadJsonErrorCarriesTheReadersPosition) {
  auto env = tools::dirsign::sign(test_key(), "{\n  \"schema_version\": 1,\n  \"Serial\": 3}");
  auto r = verify_envelope(testing::trust_of(test_key()), env, kNow, 0);
  ASSERT_EQ(r.error().kind, Kind::PayloadJson);
  EXPECT_EQ(r.error().display().rfind("payload json: missing field `serial`", 0), 0u) << r.error().display();
  EXPECT_NE(r.error().display().find("line 3"), std::string::npos) << r.error().display();
}

TEST(Envelope, PayloadSizeLimitIsCheckedBeforeTheKey) {
  // The limit counts base64 text; nothing is decoded or looked up beyond it.
  Signed e{"0000000000000000", std::string(kMaxPayloadText + 1, 'A'), "", "teskal/directory/v1"};
  EXPECT_EQ(verify_envelope(TrustStore{}, e, kNow, 0).error().kind, Kind::TooLarge);
  e.payload.pop_back();
  EXPECT_EQ(verify_envelope(TrustStore{}, e, kNow, 0).error().kind, Kind::UnknownKey);
}

TEST(Envelope, TwoKeysSharingAnIdAreBothTried) {
  auto key = test_key();
  // A different curve point whose first 8 bytes equal the signer's: same key id, no private key.
  auto twin = key.public_key;
  for (std::uint8_t b = 1;; ++b) {
    twin[20] = static_cast<std::uint8_t>(key.public_key[20] ^ b);
    if (is_curve_point(twin)) break;
  }
  auto first = parse_trust_key(hex_encode(twin));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(TrustStore::key_id(*first), key.key_id());
  TrustStore trust({*first, testing::trust_key_of(key)});
  auto r = verify_envelope(trust, testing::envelope(testing::directory(2), key), kNow, 0);
  EXPECT_TRUE(r.ok()) << r.error().display();
}

TEST(SignedJson, ReadsObjectAndArrayForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads as {a, b, c, d}
  } cases[] = {
      {"object", R"({"key_id":"a","payload":"b","signature":"c","domain":"d"})", ""},
      {"any order, extra members skipped",
       R"( {"domain":"d","x":{"deep":[1,{"y":null}]},"signature":"c","payload":"b","key_id":"a"} )", ""},
      {"escapes decoded", R"({"key_id":"\u0061","payload":"b","signature":"c","domain":"d"})", ""},
      {"array of four", R"(["a","b","c","d"])", ""},
      {"array of three", R"(["a","b","c"])", "invalid length 3, expected struct Signed with 4 elements"},
      {"array of five", R"(["a","b","c","d","e"])", "invalid length 5, expected struct Signed with 4 elements"},
      {"key_id twice", R"({"key_id":"a","key_id":"a","payload":"b","signature":"c","domain":"d"})",
       "duplicate field `key_id`"},
      {"missing domain", R"({"key_id":"a","payload":"b","signature":"c"})", "missing field `domain`"},
      {"member names are case-sensitive", R"({"Key_id":"a","payload":"b","signature":"c","domain":"d"})",
       "missing field `key_id`"},
      {"a number where a string belongs", R"({"key_id":1,"payload":"b","signature":"c","domain":"d"})",
       "invalid type: integer `1`, expected a string"},
      {"text after the value", R"(["a","b","c","d"] [])", "syntax error"},
      {"not a record", R"("abcd")", "invalid type: string \"abcd\", expected struct Signed"},
  };
  for (const auto& c : cases) {
    auto r = read_signed(std::string_view(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, (Signed{"a", "b", "c", "d"})) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.name << ": " << r.error().message;
    }
  }
}

TEST(SignedJson, WritesCompactInMemberOrder) {
  Signed s{"k\"1", "p", "s", "teskal/directory/v1"};
  auto text = write_signed(s);
  EXPECT_EQ(text, R"({"key_id":"k\"1","payload":"p","signature":"s","domain":"teskal/directory/v1"})");
  EXPECT_EQ(*read_signed(std::string_view(text)), s);
}

}  // namespace
}  // namespace teskal::service::directory
