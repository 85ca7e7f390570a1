// The credential store on a real Secret Service: each test process runs on a private session bus with its own
// unlocked keyring (tools/keyring/with_private_keyring.sh), never the user's.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "apps/windows/account/credential_store.hpp"

namespace teskal::ui::account {
namespace {

// Each test gets a store over the Secret Service vault. SetUp stops the test unless the session
// bus address is set and HOME lies under a teskal-keyring. directory, so writes only reach the
// private keyring.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* home = std::getenv("HOME");
    // Refuse to run against a real session.
    ASSERT_TRUE(bus && home && std::string(home).find("teskal-keyring.") != std::string::npos)
        << "run under tools/keyring/with_private_keyring.sh";
  }
  // Built with the fixture, before SetUp's check runs; only test bodies read or write it.
  CredentialStore store_{secret_service_vault()};
};

TEST_F(SecretServiceTest, RoundTripsEveryEntry) {
  // The values cover a plain digit string, non-ASCII text with a character outside the Basic
  // Multilingual Plane (a UTF-16 surrogate pair), and a JSON document.
  const std::pair<CredentialKind, std::string> values[] = {
      {CredentialKind::AccountNumber, "1234567812345678"},
      {CredentialKind::DeviceCredential, "Zm9v-credential_\u00e9\U0001F511"},
      {CredentialKind::WgInterfaceEntry, R"({"wg_public_key":"k","wg_interface":{"addresses":[],"dns":[]}})"},
  };
  for (const auto& [kind, text] : values) {
    auto before = store_.credential_get(kind);
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_FALSE(before->has_value());
    ASSERT_TRUE(store_.credential_set(kind, "first"));
    // Writing over an existing entry must replace it: the get that follows sees only text, never
    // "first".
    ASSERT_TRUE(store_.credential_set(kind, text));
    auto after = store_.credential_get(kind);
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(after->has_value());
    EXPECT_EQ((*after)->expose(), text);
  }
  for (const auto& [kind, text] : values) {
    store_.credential_delete(kind);
    // Deleting an entry that is already gone must not fail the test or change the store.
    store_.credential_delete(kind);  // already gone: silent
    auto gone = store_.credential_get(kind);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
  }
}

TEST_F(SecretServiceTest, ItemHoldsTheUtf16BytesUnderTheEntryNames) {
  ASSERT_TRUE(store_.credential_set(CredentialKind::AccountNumber, "1234"));
  // Looked up with libsecret directly, by the names alone.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  // target is the user name, a dot, then the service: "account_number" + "." + "com.teskal.vpn".
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>("account_number.com.teskal.vpn"));
  g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>("account_number"));
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("com.teskal.vpn"));
  GError* e = nullptr;
  // LOAD_SECRETS fills each item's secret, so secret_item_get_secret needs no further call;
  // exactly one match also shows the repeated sets wrote no duplicates.
  GList* items = secret_service_search_sync(nullptr, nullptr, attrs,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS |
                                                                           SECRET_SEARCH_UNLOCK),
                                            nullptr, &e);
  g_hash_table_unref(attrs);
  ASSERT_EQ(e, nullptr);
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  SecretValue* v = secret_item_get_secret(item);
  ASSERT_NE(v, nullptr);
  gsize len = 0;
  const gchar* data = secret_value_get(v, &len);
  // "1234" is stored as UTF-16LE: each ASCII digit is followed by a zero byte, so four characters
  // make eight bytes.
  EXPECT_EQ(std::string(data, len), std::string("1\0" "2\0" "3\0" "4\0", 8));
  secret_value_unref(v);
  g_list_free_full(items, g_object_unref);
}

}  // namespace
}  // namespace teskal::ui::account
