#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "service/identity/wg_identity.hpp"

namespace teskal::service::identity {
namespace {

struct Fixture {
  MemoryVault* vault;
  WgIdentity id;
  Fixture() : Fixture(std::make_unique<MemoryVault>()) {}
  explicit Fixture(std::unique_ptr<MemoryVault> v) : vault(v.get()), id(std::move(v)) {}
};

std::vector<IpNetwork> one_address() { return {*IpNetwork::parse("10.64.0.2/32")}; }

TEST(WgIdentity, X25519MatchesRfc7748) {
  // RFC 7748 section 6.1, Alice.
  auto priv = hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  WgKey k(std::span<const std::uint8_t, 32>(priv->data(), 32));
  EXPECT_EQ(hex_encode(x25519_public(k)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(WgIdentity, CreatesOnceThenUsesTheCache) {
  Fixture f;
  auto a = f.id.public_key();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->wg_public_key.size(), 44u);
  EXPECT_FALSE(a->interface_set);
  EXPECT_EQ(f.vault->puts, 1);
  auto b = f.id.public_key();
  EXPECT_EQ(b->wg_public_key, a->wg_public_key);
  EXPECT_EQ(f.vault->gets, 1);
  EXPECT_EQ(f.vault->puts, 1);
}

TEST(WgIdentity, KeySurvivesARestartThroughTheVault) {
  auto vault = std::make_unique<MemoryVault>();
  auto* raw = vault.get();
  WgIdentity first(std::move(vault));
  auto key = first.public_key()->wg_public_key;
  auto again = std::make_unique<MemoryVault>();
  again->stored = raw->stored;
  WgIdentity second(std::move(again));
  EXPECT_EQ(second.public_key()->wg_public_key, key);
}

TEST(WgIdentity, PrivateKeyOnlyWhileAnInterfaceIsSet) {
  Fixture f;
  (void)f.id.public_key();
  EXPECT_FALSE(f.id.private_key());
  auto set = f.id.set_interface({}, {*IpAddr::parse("10.64.0.1")});
  EXPECT_FALSE(set->interface_set);  // no address: no interface, DNS dropped with it
  EXPECT_FALSE(f.id.interface());
  EXPECT_TRUE(f.id.set_interface(one_address(), {})->interface_set);
  auto pk = f.id.private_key();
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->size(), 44u);
  auto rotated = f.id.rotate();
  ASSERT_TRUE(rotated.ok());
  EXPECT_FALSE(rotated->interface_set);
  EXPECT_FALSE(f.id.private_key());
}

TEST(WgIdentity, UnreadableVaultBlocksUntilRotateHealsIt) {
  auto v = std::make_unique<MemoryVault>();
  v->fail_get = true;
  Fixture f(std::move(v));
  EXPECT_EQ(f.id.public_key().error(), "wg_key_unavailable");
  EXPECT_EQ(f.id.set_interface(one_address(), {}).error(), "wg_key_unavailable");
  EXPECT_EQ(f.vault->puts, 0);  // no new key over an unreadable one
  auto r = f.id.rotate();
  ASSERT_TRUE(r.ok());
  f.vault->fail_get = false;
  EXPECT_EQ(f.id.public_key()->wg_public_key, r->wg_public_key);
}

TEST(WgIdentity, FailedPutKeepsTheOldKey) {
  Fixture f;
  auto before = f.id.public_key()->wg_public_key;
  ASSERT_TRUE(f.id.set_interface(one_address(), {})->interface_set);
  f.vault->fail_put = true;
  EXPECT_EQ(f.id.rotate().error(), "wg_key_unavailable");
  EXPECT_EQ(f.id.public_key()->wg_public_key, before);
  EXPECT_TRUE(f.id.interface());
}

TEST(WgIdentity, DebugFormShowsNoKey) {
  Fixture f;
  (void)f.id.set_interface(one_address(), {});
  auto pk = f.id.private_key();
  ASSERT_TRUE(pk);
  auto d = f.id.debug();
  EXPECT_NE(d.find("<redacted>"), std::string::npos);
  EXPECT_EQ(d.find(std::string(pk->expose())), std::string::npos);
}

}  // namespace
}  // namespace teskal::service::identity
