#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "service/tokens/tests/issuer.hpp"
#include "service/tokens/token_store.hpp"

namespace teskal::service::tokens {
namespace {

using testing::issuer;
constexpr std::uint64_t kNow = 1'700'000'000;

struct Decoded {
  std::string json;
  std::string cls, key_id, nonce, msg_randomizer, signature;
};

// The presentation form back to its members, checking their order on the way.
Decoded decode(const SecretString& token) {
  Decoded d;
  auto bytes = base64url_decode(token.expose());
  EXPECT_TRUE(bytes);
  d.json.assign(bytes->begin(), bytes->end());
  auto doc = json::parse(d.json);
  EXPECT_TRUE(doc.ok());
  auto root = doc->root();
  const char* names[] = {"class", "key_id", "nonce", "msg_randomizer", "signature"};
  std::string* out[] = {&d.cls, &d.key_id, &d.nonce, &d.msg_randomizer, &d.signature};
  EXPECT_EQ(root.size(), 5u);
  for (std::size_t i = 0; i < 5 && i < root.size(); ++i) {
    EXPECT_EQ(root.key_at(i), names[i]);
    *out[i] = std::string(root.at(i).as_string());
  }
  return d;
}

// Blinds `count` tokens for an issuer and stores the issuer's answer.
std::uint32_t fill(TokenStore& store, const testing::TestIssuer& iss, std::uint32_t count, std::uint64_t not_after,
                   core::TokenClass c = core::TokenClass::Standard) {
  auto key = iss.issuer_key(not_after, c);
  auto req = store.prepare(key, count, kNow);
  EXPECT_TRUE(req.ok()) << (req.ok() ? "" : req.error());
  auto n = store.finalize(key.key_id, iss.sign(*req));
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error());
  return n.ok() ? *n : 0;
}

TEST(TokenStore, BlindSignFinalizeGivesVerifiableTokens) {
  TokenStore store;
  const auto& iss = issuer();
  auto key = iss.issuer_key(kNow + 600, core::TokenClass::DedicatedIp);
  auto req = store.prepare(key, 3, kNow);
  ASSERT_TRUE(req.ok()) << req.error();
  EXPECT_EQ(req->token_class, core::TokenClass::DedicatedIp);
  EXPECT_EQ(req->key_id, key.key_id);
  ASSERT_EQ(req->blinded_messages.size(), 3u);
  EXPECT_EQ(base64_decode(req->blinded_messages[0])->size(), 256u);
  EXPECT_NE(req->blinded_messages[0], req->blinded_messages[1]);
  EXPECT_TRUE(store.has_pending(key.key_id));

  auto n = store.finalize(key.key_id, iss.sign(*req));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(store.has_pending(key.key_id));
  EXPECT_EQ(store.count_usable(kNow), 3u);

  auto public_key = decode_issuer_key(key);
  ASSERT_TRUE(public_key.ok());
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    auto token = store.take_usable(kNow);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->expose().find_first_of("=+/"), std::string_view::npos);
    auto d = decode(*token);
    EXPECT_EQ(d.cls, "dedicated_ip");
    EXPECT_EQ(d.key_id, key.key_id);
    auto nonce = base64_decode(d.nonce), rnd = base64_decode(d.msg_randomizer), sig = base64_decode(d.signature);
    ASSERT_TRUE(nonce && rnd && sig);
    ASSERT_EQ(nonce->size(), 32u);
    ASSERT_EQ(rnd->size(), 32u);
    EXPECT_EQ(sig->size(), 256u);
    nonces.insert(d.nonce);
    auto msg = token_message(core::TokenClass::DedicatedIp, key.key_id, std::span<const std::uint8_t, 32>(nonce->data(), 32));
    EXPECT_EQ(msg.size(), key.key_id.size() + 50);
    EXPECT_TRUE((*public_key)->verify(msg, std::span<const std::uint8_t, 32>(rnd->data(), 32), *sig));
  }
  EXPECT_EQ(nonces.size(), 3u);
  EXPECT_FALSE(store.take_usable(kNow));
}

TEST(TokenStore, TokenMessageLayout) {
  std::array<std::uint8_t, 32> nonce;
  nonce.fill(0xAB);
  auto m = token_message(core::TokenClass::Standard, "k1", nonce);
  std::string expected = std::string("teskal/token/v1") + '\0' + '\x01' + "k1" + '\0' + std::string(32, '\xAB');
  EXPECT_EQ(std::string(m.begin(), m.end()), expected);
  EXPECT_EQ(token_message(core::TokenClass::DedicatedIp, "k1", nonce)[16], 2);
}

TEST(TokenStore, PrepareRefusals) {
  const auto& iss = issuer();
  auto good = iss.issuer_key(kNow + 600);
  auto with = [&](auto f) {
    core::IssuerKey k = good;
    f(k);
    return k;
  };
  // A key that is valid RSA but not labelled RSASSA-PSS, one too short, and one whose DER is too long.
  static const testing::TestIssuer plain_rsa(2048, "RSA");
  static const testing::TestIssuer short_pss(1024);
  std::string big_der = base64_encode(std::vector<std::uint8_t>(801, 0x30));
  auto with_id = [](core::IssuerKey k) {
    auto der = base64_decode(k.public_key);
    if (!der) return k;
    std::uint8_t md[32];
    unsigned len = 0;
    EVP_Digest(der->data(), der->size(), md, &len, EVP_sha256(), nullptr);
    k.key_id = hex_encode(std::span<const std::uint8_t>(md, len));
    return k;
  };
  std::string noncanonical = good.public_key;
  // The DER length is a multiple of 3 or not: either way one character can be made non-canonical or invalid.
  noncanonical.back() = noncanonical.back() == '=' ? '=' : '*';
  if (noncanonical.back() == '=') noncanonical[noncanonical.find('=') - 1] = 'z';
  struct Case {
    const char* name;
    core::IssuerKey key;
    std::uint32_t count;
    std::uint64_t now;
    std::string_view code;
  } cases[] = {
      {"count 0", good, 0, kNow, kBadCount},
      {"count 33", good, 33, kNow, kBadCount},
      {"count checked before expiry", with([](auto& k) { k.not_after = 0; }), 33, kNow, kBadCount},
      {"now at not_after", good, 1, kNow + 600, kIssuerKeyExpired},
      {"key id in upper case", with([](auto& k) {
         for (auto& c : k.key_id) c = static_cast<char>(std::toupper(c));
       }),
       1, kNow, kBlindingFailed},
      {"key id of another key", with([&](auto& k) { k.key_id = issuer(1).key_id(); }), 1, kNow, kBlindingFailed},
      {"public key not canonical base64", with_id(with([&](auto& k) { k.public_key = noncanonical; })), 1, kNow,
       kBlindingFailed},
      {"rsaEncryption key", plain_rsa.issuer_key(kNow + 600), 1, kNow, kBlindingFailed},
      {"1024-bit key", short_pss.issuer_key(kNow + 600), 1, kNow, kBlindingFailed},
      {"DER over 800 bytes", with_id(with([&](auto& k) { k.public_key = big_der; })), 1, kNow, kBlindingFailed},
      {"not DER", with_id(with([&](auto& k) { k.public_key = "AAAA"; })), 1, kNow, kBlindingFailed},
  };
  for (const auto& c : cases) {
    TokenStore store;
    auto r = store.prepare(c.key, c.count, c.now);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    EXPECT_EQ(store.pending(), 0u) << c.name;
  }
  TokenStore store;
  EXPECT_TRUE(store.prepare(good, 1, kNow).ok());
  EXPECT_TRUE(store.prepare(good, 32, kNow).ok());
}

TEST(TokenStore, FinalizeRefusalsStoreNothingAndConsumeTheBatch) {
  const auto& iss = issuer();
  auto key = iss.issuer_key(kNow + 600);
  struct Case {
    const char* name;
    std::function<void(core::IssueTokensResponse&)> spoil;
  } cases[] = {
      {"one signature fewer", [](auto& r) { r.blind_signatures.pop_back(); }},
      {"one signature more", [](auto& r) { r.blind_signatures.push_back(r.blind_signatures[0]); }},
      {"signature not base64", [](auto& r) { r.blind_signatures[1] = "**"; }},
      {"signature of the wrong length", [](auto& r) { r.blind_signatures[1] = base64_encode(std::vector<std::uint8_t>(255, 1)); }},
      {"signature at or above the modulus", [](auto& r) { r.blind_signatures[1] = base64_encode(std::vector<std::uint8_t>(256, 0xFF)); }},
      {"two signatures swapped", [](auto& r) { std::swap(r.blind_signatures[0], r.blind_signatures[2]); }},
      {"last signature altered", [](auto& r) {
         auto b = *base64_decode(r.blind_signatures[2]);
         b[100] ^= 1;
         r.blind_signatures[2] = base64_encode(b);
       }},
  };
  for (const auto& c : cases) {
    TokenStore store;
    auto req = store.prepare(key, 3, kNow);
    ASSERT_TRUE(req.ok());
    auto resp = iss.sign(*req);
    c.spoil(resp);
    auto r = store.finalize(key.key_id, resp);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), kBadIssuerResponse) << c.name;
    EXPECT_EQ(store.size(), 0u) << c.name;
    // The batch is gone: the good answer no longer helps.
    EXPECT_EQ(store.finalize(key.key_id, iss.sign(*req)).error(), kNoPendingRequest) << c.name;
  }
}

TEST(TokenStore, NoPendingRequestAndReplacedBatches) {
  const auto& iss = issuer();
  auto key = iss.issuer_key(kNow + 600);
  TokenStore store;
  EXPECT_EQ(store.finalize(key.key_id, {}).error(), kNoPendingRequest);
  auto first = store.prepare(key, 2, kNow);
  auto second = store.prepare(key, 2, kNow);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(store.pending(), 1u);
  // The answer to the replaced request has the right count but cannot verify; the newer batch goes with it.
  EXPECT_EQ(store.finalize(key.key_id, iss.sign(*first)).error(), kBadIssuerResponse);
  EXPECT_EQ(store.finalize(key.key_id, iss.sign(*second)).error(), kNoPendingRequest);
  EXPECT_EQ(store.size(), 0u);
}

TEST(TokenStore, AFifthKeyEvictsTheBatchThatExpiresFirst) {
  TokenStore store;
  std::uint64_t not_after[] = {kNow + 500, kNow + 100, kNow + 300, kNow + 400, kNow + 200};
  std::vector<core::IssuerKey> keys;
  std::vector<core::IssueTokensRequest> requests;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(issuer(i).issuer_key(not_after[i]));
    auto r = store.prepare(keys.back(), 1, kNow);
    ASSERT_TRUE(r.ok());
    requests.push_back(*r);
    EXPECT_LE(store.pending(), 4u);
  }
  EXPECT_FALSE(store.has_pending(keys[1].key_id));  // earliest not_after
  EXPECT_EQ(store.finalize(keys[1].key_id, issuer(1).sign(requests[1])).error(), kNoPendingRequest);
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(*store.finalize(keys[i].key_id, issuer(i).sign(requests[i])), 1u) << i;
}

TEST(TokenStore, CapacityDropsTheOldest) {
  TokenStore store;
  // 16 from the first key, 224 from the second, then 32 more: the first key's 16 are pushed out.
  ASSERT_EQ(fill(store, issuer(0), 16, kNow + 100), 16u);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(fill(store, issuer(1), 32, kNow + 200), 32u);
  ASSERT_EQ(store.size(), 240u);
  EXPECT_EQ(fill(store, issuer(2), 32, kNow + 300), 32u);
  EXPECT_EQ(store.size(), 256u);
  auto front = store.take_usable(kNow);
  ASSERT_TRUE(front);
  EXPECT_EQ(decode(*front).key_id, issuer(1).key_id());
}

TEST(TokenStore, ExpiredTokensAreSkippedAndDiscarded) {
  TokenStore store;
  fill(store, issuer(0), 2, kNow + 10);
  fill(store, issuer(1), 1, kNow + 20);
  fill(store, issuer(0), 1, kNow + 10);
  EXPECT_EQ(store.count_usable(kNow + 9), 4u);
  EXPECT_EQ(store.count_usable(kNow + 10), 1u);  // expiry is exclusive
  EXPECT_EQ(store.size(), 4u);                   // counting removes nothing
  auto t = store.take_usable(kNow + 15);
  ASSERT_TRUE(t);
  EXPECT_EQ(decode(*t).key_id, issuer(1).key_id());
  EXPECT_EQ(store.size(), 1u);  // the two expired ones in front were discarded on the way
  EXPECT_FALSE(store.take_usable(kNow + 15));
  EXPECT_EQ(store.size(), 0u);
}

TEST(TokenStore, ClearForgetsBatchesAndTokens) {
  TokenStore store;
  fill(store, issuer(0), 2, kNow + 10);
  auto key = issuer(1).issuer_key(kNow + 10);
  auto req = store.prepare(key, 1, kNow);
  store.clear();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.finalize(key.key_id, issuer(1).sign(*req)).error(), kNoPendingRequest);
}

}  // namespace
}  // namespace teskal::service::tokens
