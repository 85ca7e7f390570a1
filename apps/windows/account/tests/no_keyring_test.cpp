// With no Secret Service to reach, every read and write is "keyring_unavailable" and deletions stay silent.

#include <gtest/gtest.h>

#include "apps/windows/account/credential_store.hpp"
#include "apps/windows/account/input_checks.hpp"

namespace teskal::ui::account {
namespace {

TEST(NoKeyring, EveryOperationIsUnavailable) {
  CredentialStore store(secret_service_vault());
  EXPECT_EQ(store.credential_get(CredentialKind::AccountNumber).error(), "keyring_unavailable");
  EXPECT_EQ(store.credential_set(CredentialKind::AccountNumber, "1234567812345678").error(), "keyring_unavailable");
  EXPECT_EQ(store.account_number().error(), "keyring_unavailable");
  store.credential_delete(CredentialKind::AccountNumber);
  EXPECT_EQ(account_hint(store).error(), "keyring_unavailable");
}

}  // namespace
}  // namespace teskal::ui::account
