#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/encoding.hpp"
#include "platform/base/process.hpp"
#include "service/directory/service_directory.hpp"
#include "service/directory/tests/fixtures.hpp"
#include "service/tokens/tests/issuer.hpp"
#include "tools/dirsign/dirsign.hpp"

namespace teskal::service::directory {
namespace {

using testing::kNow;
using tokens::testing::issuer;

struct TokensFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  ServiceDirectory dir{testing::trust_of(testing::test_key()), nullptr, std::make_unique<identity::MemoryVault>(),
                       clock};

  void push(std::uint64_t serial, std::vector<core::IssuerKey> keys) {
    auto d = testing::directory(serial);
    d.issuer_keys = std::move(keys);
    ASSERT_TRUE(dir.load(testing::envelope(d), kNow).ok());
  }
  // Blinds, lets the test issuer sign and stores: gives the store's answer.
  Result<core::TokenInfo, std::string> fill(int issuer_index, std::uint32_t count, std::uint64_t now = kNow) {
    const auto& iss = issuer(issuer_index);
    auto req = dir.blind_tokens(iss.key_id(), count, now);
    if (!req) return err(req.error());
    return dir.store_tokens(iss.key_id(), iss.sign(*req), now);
  }
};

TEST(DirectoryTokens, IssuerKeyIsLookedUpBeforeTheCount) {
  TokensFixture f;
  const auto key = issuer(0).issuer_key(kNow + 600);
  EXPECT_EQ(f.dir.blind_tokens(key.key_id, 1, kNow).error(), "unknown_issuer_key");  // no directory yet
  f.push(1, {key});
  EXPECT_EQ(f.dir.blind_tokens(issuer(1).key_id(), 0, kNow).error(), "unknown_issuer_key");
  EXPECT_EQ(f.dir.blind_tokens(key.key_id, 0, kNow).error(), "bad_count");
  EXPECT_EQ(f.dir.blind_tokens(key.key_id, 33, kNow).error(), "bad_count");
  EXPECT_EQ(f.dir.blind_tokens(key.key_id, 1, kNow + 600).error(), "issuer_key_expired");
  EXPECT_TRUE(f.dir.blind_tokens(key.key_id, 32, kNow).ok());
  EXPECT_EQ(f.dir.store_tokens(issuer(1).key_id(), {}, kNow).error(), "no_pending_request");
}

TEST(DirectoryTokens, TokensFeedTheMasqueCredentialsOnly) {
  TokensFixture f;
  f.push(1, {issuer(0).issuer_key(kNow + 600), issuer(1).issuer_key(kNow + 60)});
  auto a = f.fill(1, 3);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, (core::TokenInfo{3, 3}));
  // Stored 2 more once the first three have expired: only the unexpired are counted.
  auto b = f.fill(0, 2, kNow + 60);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (core::TokenInfo{2, 2}));
  f.clock->set(kNow + 60);
  EXPECT_EQ(f.dir.tokens_available(), 2u);

  ASSERT_TRUE(f.dir.wg().set_interface({*IpNetwork::parse("10.64.0.2/32")}, {}).ok());
  EXPECT_TRUE(f.dir.credentials(TransportKind::Wg));
  EXPECT_FALSE(f.dir.credentials(TransportKind::WgObfs));
  EXPECT_EQ(f.dir.tokens_available(), 2u);
  // Both MASQUE kinds draw from the one store, skipping the expired tokens in front.
  auto h3 = f.dir.credentials(TransportKind::MasqueH3);
  auto h2 = f.dir.credentials(TransportKind::MasqueH2);
  ASSERT_TRUE(h3 && h2);
  EXPECT_EQ(h3->kind, Credentials::Kind::Token);
  EXPECT_NE(h3->value.expose(), h2->value.expose());
  EXPECT_FALSE(f.dir.credentials(TransportKind::MasqueH3));

  // Only expired tokens left: none, and the store is emptied on the way.
  f.clock->set(kNow);
  ASSERT_TRUE(f.fill(1, 2).ok());
  f.clock->set(kNow + 60);
  EXPECT_FALSE(f.dir.credentials(TransportKind::MasqueH2));
  EXPECT_NE(f.dir.debug().find("tokens: 0 stored"), std::string::npos) << f.dir.debug();
}

TEST(DirectoryTokens, TokensSurviveDirectoryChangesAndForgetClearsThem) {
  TokensFixture f;
  f.push(1, {issuer(0).issuer_key(kNow + 600), issuer(1).issuer_key(kNow + 600)});
  ASSERT_TRUE(f.fill(0, 4).ok());
  auto pending = f.dir.blind_tokens(issuer(1).key_id(), 2, kNow);
  ASSERT_TRUE(pending.ok());
  f.push(2, {});  // the new directory has no issuer keys at all
  EXPECT_EQ(f.dir.tokens_available(), 4u);
  EXPECT_EQ(*f.dir.store_tokens(issuer(1).key_id(), issuer(1).sign(*pending), kNow), (core::TokenInfo{2, 6}));
  auto again = f.dir.blind_tokens(issuer(1).key_id(), 1, kNow);
  EXPECT_EQ(again.error(), "unknown_issuer_key");

  f.push(3, {issuer(1).issuer_key(kNow + 600)});
  auto req = f.dir.blind_tokens(issuer(1).key_id(), 1, kNow);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(f.dir.forget_tokens(), (core::TokenInfo{0, 0}));
  EXPECT_EQ(f.dir.tokens_available(), 0u);
  EXPECT_EQ(f.dir.store_tokens(issuer(1).key_id(), issuer(1).sign(*req), kNow).error(), "no_pending_request");
}

TEST(DirectoryTokens, RestoredDirectoryPastItsExpiryStillBlinds) {
  auto store = std::make_unique<FileEnvelopeStore>(std::filesystem::temp_directory_path() /
                                                   ("teskal-tok-" + std::to_string(::getpid()) + ".json"));
  auto path = store->path();
  auto d = testing::directory(4, kNow + 100);
  d.issuer_keys = {issuer(0).issuer_key(kNow + 10'000)};
  ASSERT_TRUE(store->save(testing::envelope(d)).ok());
  ServiceDirectory dir(testing::trust_of(testing::test_key()), std::move(store),
                       std::make_unique<identity::MemoryVault>());
  auto restored = dir.restore(kNow);
  std::filesystem::remove(path);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_FALSE(dir.find_relay("se-got-001", kNow + 100));
  EXPECT_TRUE(dir.blind_tokens(issuer(0).key_id(), 1, kNow + 100).ok());
}

// The whole road with an issuer written independently: blind 32, sign in Python, finalize, spend, and have
// Python verify every spent token with the issuer's public key.
TEST(DirectoryTokens, IndependentIssuerSignsAWholeBatch) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  namespace fsys = std::filesystem;
  auto dir = fsys::temp_directory_path() / ("teskal-issuer-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  struct Cleanup {
    fsys::path p;
    ~Cleanup() { fsys::remove_all(p); }
  } cleanup{dir};
  auto py = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", TESKAL_INDEPENDENT_ISSUER});
    auto r = platform::run_process(args, {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.ok() ? r->exit_code : -1, 0) << (r.ok() ? r->output : "");
    return r.ok() ? r->output : std::string();
  };
  std::string key_file = (dir / "issuer.pem").string();
  std::string spki = py({"keygen", key_file, "2048"});
  while (!spki.empty() && spki.back() == '\n') spki.pop_back();
  auto key_id = tools::dirsign::issuer_key_id(spki);
  ASSERT_TRUE(key_id);

  TokensFixture f;
  f.push(1, {core::IssuerKey{*key_id, spki, kNow + 3600, core::TokenClass::Standard}});
  auto req = f.dir.blind_tokens(*key_id, 32, kNow);
  ASSERT_TRUE(req.ok()) << req.error();
  {
    json::Writer w;
    w.begin_object().key("blinded_messages").begin_array();
    for (const auto& m : req->blinded_messages) w.value(m);
    w.end_array().end_object();
    std::ofstream(dir / "request.json") << w.str();
  }
  auto answer = json::parse(py({"sign", key_file, (dir / "request.json").string()}));
  ASSERT_TRUE(answer.ok());
  core::IssueTokensResponse response;
  auto sigs = answer->root().find("blind_signatures");
  ASSERT_TRUE(sigs);
  for (auto [k, v] : *sigs) response.blind_signatures.emplace_back(v.as_string());
  ASSERT_EQ(response.blind_signatures.size(), 32u);

  auto info = f.dir.store_tokens(*key_id, response, kNow);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, (core::TokenInfo{32, 32}));
  {
    std::ofstream out(dir / "tokens.txt");
    for (int i = 0; i < 32; ++i) {
      auto c = f.dir.credentials(i % 2 ? TransportKind::MasqueH2 : TransportKind::MasqueH3);
      ASSERT_TRUE(c);
      out << c->value.expose() << "\n";
    }
  }
  EXPECT_EQ(f.dir.tokens_available(), 0u);
  EXPECT_EQ(py({"verify", key_file, (dir / "tokens.txt").string()}), "ok 32\n");
}

}  // namespace
}  // namespace teskal::service::directory
