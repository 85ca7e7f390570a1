/*
 * Table tests for the account input checks. Typed account numbers, codes and email addresses are
 * either normalised or refused with a fixed error code. The account hint follows what the
 * credential store holds, and a private key is either turned into its public key or refused as
 * "bad_key". Each table runs in a loop under SCOPED_TRACE so a failure names its input. Every
 * result is flattened to one string, the value or the error code, so a single EXPECT_EQ covers
 * both outcomes.
 */
#include "apps/windows/account/input_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "apps/windows/account/tests/memory_vault.hpp"

namespace teskal::ui::account {
namespace {

TEST(InputChecks, TypedTextIsNormalisedOrRefused) {
  struct Case {
    const char* what;  // "number", "code" or "email"
    std::string in;
    std::string want;  // the normalised value, or the code
  };
  // For numbers, only spaces and hyphens are dropped: a tab, a no-break space, an underscore or a
  // fullwidth digit is refused rather than stripped, and exactly 16 ASCII digits must remain, so
  // 15 and 17 fail. Codes take the same separators and need exactly 6 digits. Emails lose ASCII
  // and Unicode whitespace at both ends but keep their case. 242 letters plus "@example.com" (12
  // bytes) make 254 bytes and pass; 243 letters make 255 and fail.
  const Case cases[] = {
      {"number", "1234567812345678", "1234567812345678"},
      {"number", "1234 5678 1234 5678", "1234567812345678"},
      {"number", "1234-5678-1234-5678", "1234567812345678"},
      {"number", " 1234 -5678- -1234 5678-", "1234567812345678"},
      {"number", "1234\t5678\t1234\t5678", "invalid_account_number"},
      {"number", "1234\u00a05678 1234 5678", "invalid_account_number"},
      {"number", "123456781234567", "invalid_account_number"},
      {"number", "12345678123456789", "invalid_account_number"},
      {"number", "\uff11234567812345678", "invalid_account_number"},  // a fullwidth digit
      {"number", "123456781234567a", "invalid_account_number"},
      {"number", "1234_5678_1234_5678", "invalid_account_number"},
      {"number", "", "invalid_account_number"},
      {"code", "123456", "123456"},
      {"code", "123 456", "123456"},
      {"code", "123-456", "123456"},
      {"code", "12345", "invalid_code"},
      {"code", "1234567", "invalid_code"},
      {"code", "123\n456", "invalid_code"},
      {"code", "12345x", "invalid_code"},
      {"email", "  user@example.com \t", "user@example.com"},
      {"email", "\u2003User.Name+tag@Example.COM\u2028", "User.Name+tag@Example.COM"},
      {"email", "a@b.c", "a@b.c"},
      {"email", "a@b.c.d", "a@b.c.d"},
      {"email", "user@example", "invalid_email"},
      {"email", "@example.com", "invalid_email"},
      {"email", "user@.example.com", "invalid_email"},
      {"email", "user@example.", "invalid_email"},
      {"email", "user@example.com.", "invalid_email"},
      {"email", "user@exa@mple.com", "invalid_email"},
      {"email", "us er@example.com", "invalid_email"},
      {"email", "user@exam\u00a0ple.com", "invalid_email"},
      {"email", "user.example.com", "invalid_email"},
      {"email", "", "invalid_email"},
      {"email", std::string(242, 'a') + "@example.com", std::string(242, 'a') + "@example.com"},
      {"email", std::string(243, 'a') + "@example.com", "invalid_email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " [" + c.in + "]");
    std::string got;
    std::string what = c.what;
    if (what == "number") {
      auto r = validate_account_number(c.in);
      // expose() reads the text out of the returned value; on failure the error string itself is
      // compared, so a normalised value and a code such as "invalid_code" share one column.
      got = r ? std::string(r->expose()) : r.error();
    } else if (what == "code") {
      auto r = validate_code(c.in);
      got = r ? std::string(r->expose()) : r.error();
    } else {
      auto r = validate_email(c.in);
      // An email result is compared directly, with no expose() step.
      got = r ? *r : r.error();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(InputChecks, EmailLengthLimitIsInBytes) {
  // 254 bytes pass, 255 fail; two-byte characters count twice.
  std::string local(242, 'a');
  EXPECT_TRUE(validate_email(local + "@example.com").ok());
  EXPECT_FALSE(validate_email(local + "a@example.com").ok());
  std::string wide;
  // Adding one more é before the "@" gives 244 + 12 = 256 bytes, past the limit even though it is
  // only one character longer.
  for (int i = 0; i < 121; ++i) wide += "\u00e9";  // 242 bytes
  EXPECT_TRUE(validate_email(wide + "@example.com").ok());
  EXPECT_FALSE(validate_email(wide + "\u00e9@example.com").ok());
}

TEST(AccountHint, FollowsWhatIsStored) {
  auto vault = std::make_shared<testing::MemoryVault>();
  CredentialStore store(vault);
  // Every call must succeed; on failure a default AccountState is returned so the remaining
  // expectations still run and report.
  auto state = [&] {
    auto r = account_hint(store);
    EXPECT_TRUE(r.ok());
    return r ? *r : AccountState{};
  };
  EXPECT_EQ(state(), (AccountState{false, std::nullopt}));
  EXPECT_EQ(account_state_json(state()), R"({"logged_in":false,"account_hint":null})");

  ASSERT_TRUE(store.credential_set(CredentialKind::DeviceCredential, "cred"));
  EXPECT_EQ(state(), (AccountState{false, std::nullopt})) << "a credential without a number";

  store.credential_delete(CredentialKind::DeviceCredential);
  ASSERT_TRUE(store.credential_set(CredentialKind::AccountNumber, "1234567812345678"));
  // A stored number without a device credential gives a hint, but logged_in stays false. The hint
  // is four bullets, a space and the last four digits.
  EXPECT_EQ(state(), (AccountState{false, "\u2022\u2022\u2022\u2022 5678"}));

  ASSERT_TRUE(store.credential_set(CredentialKind::DeviceCredential, "cred"));
  EXPECT_EQ(account_state_json(state()), "{\"logged_in\":true,\"account_hint\":\"\u2022\u2022\u2022\u2022 5678\"}");

  // A number shorter than four digits is neither padded nor refused by the hint: "12" is shown as
  // it is after the bullets.
  ASSERT_TRUE(store.credential_set(CredentialKind::AccountNumber, "12"));
  EXPECT_EQ(state().account_hint, "\u2022\u2022\u2022\u2022 12");

  // Once reads of the device_credential entry fail, the whole hint fails with keyring_unavailable
  // instead of falling back to a logged-out state.
  vault->fail_reads("device_credential");
  auto r = account_hint(store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keyring_unavailable");
}

TEST(WgPublicKeyFromPrivate, DerivesOrRefuses) {
  // RFC 7748 section 6.1: Alice's private and public keys.
  const char* alice_private = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  const char* alice_public = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  auto r = wg_public_key_from_private(SecretString(alice_private));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, alice_public);

  // The decoded key must be exactly 32 bytes, padding is required, the standard alphabet rather
  // than the URL one is required, and the unused low bits of the last character must be zero.
  // Every refusal carries the same code.
  const std::string refused[] = {
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",        // no padding
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LA==",       // 31 bytes
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCoA",       // 33 bytes
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=",       // stray bits in the last character
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC-=",       // URL alphabet
      "",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    auto bad = wg_public_key_from_private(SecretString(text));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "bad_key");
  }
}

}  // namespace
}  // namespace teskal::ui::account
