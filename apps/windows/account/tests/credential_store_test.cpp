// The credential store's names, byte forms and failure rules, on a vault in memory that can be made to fail.

#include "apps/windows/account/credential_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/windows/account/tests/memory_vault.hpp"

namespace teskal::ui::account {
namespace {

using testing::MemoryVault;

// The vault is shared between the test and the store, so tests can inspect raw bytes and inject
// failures. vault_ must be declared before store_ because members are constructed in declaration
// order.
class CredentialStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  CredentialStore store_{vault_};

  // A failed read is flagged through EXPECT_TRUE and also returns nullopt, the same as an absent
  // entry.
  std::optional<std::string> get(CredentialKind k) {
    auto r = store_.credential_get(k);
    EXPECT_TRUE(r.ok());
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->expose());
  }
};

// Each kind's target is its user name, a dot and the service, e.g.
// "account_number.com.teskal.vpn". The interface kind is named "wg_interface".
TEST_F(CredentialStoreTest, EntriesAreNamedByEntryAndIdentifier) {
  const std::pair<CredentialKind, const char*> kinds[] = {{CredentialKind::AccountNumber, "account_number"},
                                                          {CredentialKind::DeviceCredential, "device_credential"},
                                                          {CredentialKind::WgPrivateKey, "wg_private_key"},
                                                          {CredentialKind::WgInterfaceEntry, "wg_interface"}};
  for (auto [kind, name] : kinds) {
    auto n = store_.name_of(kind);
    EXPECT_EQ(n.service, "com.teskal.vpn");
    EXPECT_EQ(n.user, name);
    EXPECT_EQ(n.target, std::string(name) + ".com.teskal.vpn");
  }
}

TEST_F(CredentialStoreTest, IdentifierIsTheApplicationContexts) {
  // TESKAL_APP_CONTEXT names the application context file, whose identity.identifier must equal
  // kAppIdentifier.
  std::ifstream f(TESKAL_APP_CONTEXT);
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = json::parse(ss.str());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().find("identity")->find("identifier")->as_string(), kAppIdentifier);
}

TEST_F(CredentialStoreTest, SecretsAreUtf16LittleEndianWithoutTerminator) {
  ASSERT_TRUE(store_.credential_set(CredentialKind::AccountNumber, "12"));
  // "12" becomes '1',0,'2',0: four bytes, with no two-byte zero terminator.
  EXPECT_EQ(vault_->raw("account_number.com.teskal.vpn"), std::string("1\0" "2\0", 4));
  // Outside the basic plane: a surrogate pair.
  ASSERT_TRUE(store_.credential_set(CredentialKind::DeviceCredential, "\u00e9\U0001F511"));
  // U+00E9 gives E9 00. U+1F511 minus 0x10000 is 0xF511, which splits into the surrogates D83D and
  // DD11, stored little-endian as 3D D8 11 DD.
  EXPECT_EQ(vault_->raw("device_credential.com.teskal.vpn"), std::string("\xe9\0" "\x3d\xd8\x11\xdd", 6));
  EXPECT_EQ(get(CredentialKind::DeviceCredential), "\u00e9\U0001F511");
}

TEST_F(CredentialStoreTest, ReadsThatAreNotTextAreUnavailable) {
  // Refused forms: an odd byte count, a lone high surrogate and a lone low surrogate. Each reads
  // as keyring_unavailable, not as absent or partial text.
  const std::string not_text[] = {std::string("1\0" "2", 3), std::string("\x3d\xd8", 2), std::string("\x11\xdd", 2)};
  for (const auto& bytes : not_text) {
    vault_->put_raw(store_.name_of(CredentialKind::AccountNumber), bytes);
    auto r = store_.credential_get(CredentialKind::AccountNumber);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "keyring_unavailable");
  }
}

TEST_F(CredentialStoreTest, GetSetDeleteRules) {
  EXPECT_EQ(get(CredentialKind::AccountNumber), std::nullopt);
  // An absent entry reads as ok and empty through credential_get, but account_number() turns that
  // absence into not_logged_in.
  auto none = store_.account_number();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "not_logged_in");

  store_.credential_delete(CredentialKind::AccountNumber);  // missing: silent
  ASSERT_TRUE(store_.credential_set(CredentialKind::AccountNumber, "1111222233334444"));
  // A second set overwrites the first.
  ASSERT_TRUE(store_.credential_set(CredentialKind::AccountNumber, "5555666677778888"));
  EXPECT_EQ(get(CredentialKind::AccountNumber), "5555666677778888");
  EXPECT_EQ(store_.account_number()->expose(), "5555666677778888");

  vault_->fail_reads("account_number");
  // A read failure surfaces as keyring_unavailable, not as not_logged_in.
  EXPECT_EQ(store_.account_number().error(), "keyring_unavailable");
  vault_->fail_writes("*");
  EXPECT_EQ(store_.credential_set(CredentialKind::WgInterfaceEntry, "x").error(), "keyring_unavailable");
  vault_->fail_erases("*");
  store_.credential_delete(CredentialKind::AccountNumber);  // failure ignored
  vault_->heal();
  // After heal, the value is intact: neither the failed write to another entry nor the failed
  // erase changed it.
  EXPECT_EQ(get(CredentialKind::AccountNumber), "5555666677778888");
}

TEST_F(CredentialStoreTest, SaveRegistrationWritesCredentialThenInterface) {
  WgInterface iface{{"10.64.1.2/32", "fd00:64::1:2/128"}, {*IpAddr::parse("10.64.0.1"), *IpAddr::parse("FD00::0:1")}};
  Registration with{RegisteredDevice{SecretString("cred-1"), iface}, "KEY="};
  ASSERT_TRUE(store_.save_registration(with));
  EXPECT_EQ(get(CredentialKind::DeviceCredential), "cred-1");
  // The DNS entry "FD00::0:1" is stored in its compressed lowercase form "fd00::1", and the key
  // comes before the interface.
  EXPECT_EQ(get(CredentialKind::WgInterfaceEntry),
            R"({"wg_public_key":"KEY=","wg_interface":{"addresses":["10.64.1.2/32","fd00:64::1:2/128"],)"
            R"("dns":["10.64.0.1","fd00::1"]}})");
  auto back = parse_stored_wg(*get(CredentialKind::WgInterfaceEntry));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (StoredWg{"KEY=", iface}));

  // Without an interface, an earlier one goes.
  Registration without{RegisteredDevice{SecretString("cred-2"), std::nullopt}, "KEY2="};
  ASSERT_TRUE(store_.save_registration(without));
  EXPECT_EQ(get(CredentialKind::DeviceCredential), "cred-2");
  EXPECT_EQ(get(CredentialKind::WgInterfaceEntry), std::nullopt);

  // A credential that cannot be written stops everything after it.
  ASSERT_TRUE(store_.store_wg(StoredWg{"OLD=", iface}));
  vault_->fail_writes("device_credential");
  auto r = store_.save_registration(with);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keyring_unavailable");
  EXPECT_EQ(get(CredentialKind::DeviceCredential), "cred-2");
  // The interface entry still holds OLD=, so nothing after the refused credential write ran.
  EXPECT_EQ(parse_stored_wg(*get(CredentialKind::WgInterfaceEntry))->wg_public_key, "OLD=");

  // An interface that cannot be written is the operation's failure; the credential stays written.
  vault_->heal();
  vault_->fail_writes("wg_interface");
  r = store_.save_registration(with);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keyring_unavailable");
  EXPECT_EQ(get(CredentialKind::DeviceCredential), "cred-1");
}

}  // namespace
}  // namespace teskal::ui::account
