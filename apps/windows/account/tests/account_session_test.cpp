/*
 * Tests login, logout, account creation and number reveal against the FlowTest fixture, which
 * supplies a scripted account service, a fake service object (service_) and an in-memory vault.
 * Each test checks both the returned state and the side effects: the order of service calls,
 * counts of HTTP requests, which vault entries exist, and which devices the account service has
 * registered. Scripted answers replace one account-service reply for a path, and the vault can be
 * told to fail reads or writes of named entries until heal() is called.
 */
#include "apps/windows/account/account_session.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "apps/windows/account/device_registration.hpp"
#include "apps/windows/account/tests/flow_fixture.hpp"

namespace teskal::ui::account {
namespace {

using ::testing::ElementsAre;
using testing::FlowTest;

class AccountSessionTest : public FlowTest {};

// The state every successful logout and a fresh account must report.
const AccountState kLoggedOut{false, std::nullopt};

using testing::kOlderPrivate;
using testing::kOlderPublic;

// Creation returns a 16-digit number but writes nothing; the scripted answers then show that a
// 15-digit number, a missing field and a 503 error code each end with their own code.
TEST_F(AccountSessionTest, CreateAccountStoresNothing) {
  auto created = create_account(ctx_);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->size(), 16u);
  EXPECT_EQ(account_state(ctx_).value(), kLoggedOut);
  EXPECT_EQ(vault_->size(), 0u);

  ASSERT_TRUE(fault(R"({"path":"/v1/accounts","status":200,"body":{"account_number":"1234 5678 1234 567"}})"));
  EXPECT_EQ(create_account(ctx_).error(), "invalid_account_number");
  ASSERT_TRUE(fault(R"({"path":"/v1/accounts","status":200,"body":{"number":"1234567812345678"}})"));
  EXPECT_EQ(create_account(ctx_).error(), "bad_response");
  ASSERT_TRUE(fault(R"({"path":"/v1/accounts","status":503,"body":{"error":"unavailable"}})"));
  EXPECT_EQ(create_account(ctx_).error(), "unavailable");
}

TEST_F(AccountSessionTest, LoginStoresAndApplies) {
  auto number = new_account();
  // An older private key whose two bytes include a NUL; the login must still succeed, and the
  // entry must be gone afterwards.
  vault_->put_raw(store_->name_of(CredentialKind::WgPrivateKey), std::string("x\0", 2));
  // Five tokens, so the test can see forget_tokens bring the count to zero.
  service_.set_tokens(5);
  // The number is typed with a space and a dash to exercise normalisation.
  auto state = login(ctx_, number.substr(0, 4) + " " + number.substr(4, 4) + "-" + number.substr(8));
  ASSERT_TRUE(state.ok()) << state.error();
  // The hint is four bullets, a space and the last four digits.
  EXPECT_EQ(*state, (AccountState{true, "\u2022\u2022\u2022\u2022 " + number.substr(12)}));
  // The exact order is checked: tokens are forgotten before the key is read and the interface set.
  EXPECT_THAT(service_.calls(), ElementsAre("forget_tokens", "wg_public_key", "wg_public_key", "set_wg_interface"));
  EXPECT_EQ(service_.tokens(), 0u);
  EXPECT_EQ(entry(CredentialKind::AccountNumber), number);
  auto stored = parse_stored_wg(*entry(CredentialKind::WgInterfaceEntry));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->wg_public_key, service_.key());
  EXPECT_EQ(service_.interface(), stored->wg_interface);
  EXPECT_EQ(entry(CredentialKind::WgPrivateKey), std::nullopt);
  EXPECT_EQ(requests("GET", "/v1/devices"), 0) << "the registration's interface is applied as known";
  // The credential is the one the account service issued for this key.
  auto devices = account(number).find("devices");
  EXPECT_EQ(devices->at(0).find("device_credential")->as_string(), *entry(CredentialKind::DeviceCredential));
}

TEST_F(AccountSessionTest, LoginRefusesBadNumbersBeforeAnything) {
  // Fifteen digits: refused before any service call or HTTP request is made.
  auto state = login(ctx_, "123456781234567");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "invalid_account_number");
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_EQ(svc_->control_json("GET", "/requests")->root().size(), 0u);
}

TEST_F(AccountSessionTest, LoginWithoutInterfaceAsksForTheList) {
  auto number = new_account();
  // A stored interface for a different key, with the account service set to assign none; login
  // must drop the stale entry and ask for the device list once.
  ASSERT_TRUE(store_->store_wg(StoredWg{"OLD=", {{"10.9.9.9/32"}, {}}}));
  ASSERT_TRUE(svc_->control("POST", "/settings", R"({"assign_interface":false})"));
  auto state = login(ctx_, number);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_TRUE(state->logged_in);
  EXPECT_EQ(entry(CredentialKind::WgInterfaceEntry), std::nullopt);
  EXPECT_EQ(requests("GET", "/v1/devices"), 1);
  EXPECT_FALSE(service_.interface());
}

TEST_F(AccountSessionTest, LoginStandsWhenApplyingFails) {
  auto number = new_account();
  // Applying the interface fails, yet login still reports a logged-in state.
  service_.fail("set_wg_interface", "invalid_wg_interface");
  auto state = login(ctx_, number);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_TRUE(state->logged_in);
}

// The expected flags show that the number, the credential and the interface are written in that
// order, each only after the step before it has succeeded.
TEST_F(AccountSessionTest, LoginFailuresLeaveTheStoreAsTheTableSays) {
  // What each failing step leaves: which entries are new, and what the service saw.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
    bool number_new, credential_new, interface_new;
  };
  auto number = new_account();
  const Case cases[] = {
      {"service down", [&] { service_.fail("forget_tokens", "service_unavailable"); }, "service_unavailable", false,
       false, false},
      {"forget answers another kind", [&] { service_.wrong_kind("forget_tokens"); }, "unexpected_result", false, false,
       false},
      {"registration refused",
       [&] { fault(R"({"method":"POST","path":"/v1/devices","status":403,"body":{"error":"device_slots_full"}})"); },
       "device_slots_full", false, false, false},
      // A credential that would break out of its header line is refused as it is read.
      {"credential with a line break",
       [&] {
         fault(R"({"method":"POST","path":"/v1/devices","status":200,)"
               R"("body":{"device_credential":"abc\r\nX-Injected: yes"}})");
       },
       "bad_response", false, false, false},
      {"credential with a NUL",
       [&] {
         fault(R"({"method":"POST","path":"/v1/devices","status":200,"body":{"device_credential":"abc\u0000def"}})");
       },
       "bad_response", false, false, false},
      {"number write fails", [&] { vault_->fail_writes("account_number"); }, "keyring_unavailable", false, false, false},
      {"credential write fails", [&] { vault_->fail_writes("device_credential"); }, "keyring_unavailable", true, false,
       false},
      {"interface write fails", [&] { vault_->fail_writes("wg_interface"); }, "keyring_unavailable", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failures injected by the previous case before seeding the entries.
    vault_->heal();
    for (auto kind : {CredentialKind::AccountNumber, CredentialKind::DeviceCredential, CredentialKind::WgInterfaceEntry})
      ASSERT_TRUE(store_->credential_set(kind, "before"));
    // A fresh key each time, so the registration is never refused as a repeat.
    service_.set_key(testing::random_key());
    // Applies this case's failure after the entries are seeded, so the seeding itself cannot fail.
    c.arrange();
    auto state = login(ctx_, number);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), c.code);
    // Healed again so that reading the entries for the checks is not blocked by this case's
    // failures.
    vault_->heal();
    EXPECT_EQ(entry(CredentialKind::AccountNumber) != "before", c.number_new);
    EXPECT_EQ(entry(CredentialKind::DeviceCredential) != "before", c.credential_new);
    EXPECT_EQ(entry(CredentialKind::WgInterfaceEntry) != "before", c.interface_new);
  }
}

// With nothing stored, logout still disconnects, forgets tokens and rotates the key, and sends no
// HTTP request.
TEST_F(AccountSessionTest, LogoutWithNothingStored) {
  auto state = logout(ctx_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, kLoggedOut);
  EXPECT_THAT(service_.calls(), ElementsAre("disconnect", "forget_tokens", "rotate_wg_key"));
  EXPECT_EQ(svc_->control_json("GET", "/requests")->root().size(), 0u);
}

TEST_F(AccountSessionTest, LogoutDeletesBothDevicesAndEveryEntry) {
  auto number = new_account();
  log_in_directly(number);
  // An older installation's key, registered to the same account.
  ASSERT_TRUE(post_device(ctx_, SecretString(number), kOlderPublic));
  ASSERT_TRUE(store_->credential_set(CredentialKind::WgPrivateKey, kOlderPrivate));
  auto key = service_.key();
  auto state = logout(ctx_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, kLoggedOut);
  // Each device is deleted exactly once by its id, including the one under the older key.
  EXPECT_EQ(requests("DELETE", "/v1/devices/" + *device_id(key)), 1);
  EXPECT_EQ(requests("DELETE", "/v1/devices/" + *device_id(kOlderPublic)), 1);
  EXPECT_TRUE(remote_keys(number).empty());
  // The key is rotated, so the service no longer holds the deleted device's key.
  EXPECT_NE(service_.key(), key);
  EXPECT_FALSE(service_.interface());
  EXPECT_EQ(vault_->size(), 0u);
}

TEST_F(AccountSessionTest, LogoutCompletesWithoutTheAccountServiceOrTheService) {
  auto number = new_account();
  log_in_directly(number);
  // An address where nothing listens, together with failing service calls; logout must still
  // succeed and empty the vault.
  ctx_.http.base_url = "https://127.0.0.1:1";
  service_.fail("*", "service_unavailable", 3);
  auto state = logout(ctx_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, kLoggedOut);
  EXPECT_EQ(vault_->size(), 0u);
}

TEST_F(AccountSessionTest, LogoutStopsWhenTheStoreCannotBeRead) {
  auto number = new_account();
  log_in_directly(number);
  // Reading the account number fails, so logout stops at once: the entry stays, no key rotation
  // happens and the remote device remains.
  vault_->fail_reads("account_number");
  auto state = logout(ctx_);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "keyring_unavailable");
  vault_->heal();
  EXPECT_EQ(entry(CredentialKind::AccountNumber), number);
  EXPECT_EQ(service_.count("rotate_wg_key"), 0);
  EXPECT_EQ(remote_keys(number).size(), 1u);
}

TEST_F(AccountSessionTest, RevealAccountNumber) {
  // Before any login the answer is not_logged_in; once every read fails it is keyring_unavailable.
  EXPECT_EQ(reveal_account_number(ctx_).error(), "not_logged_in");
  auto number = new_account();
  log_in_directly(number);
  EXPECT_EQ(reveal_account_number(ctx_)->expose(), number);
  vault_->fail_reads("*");
  EXPECT_EQ(reveal_account_number(ctx_).error(), "keyring_unavailable");
}

TEST_F(AccountSessionTest, LoginAndLogoutTogetherEndConsistent) {
  // Four rounds of login and logout racing; whichever finishes last, the local state and the
  // account service must agree.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto number = new_account();
    std::thread a([&] { (void)login(ctx_, number); });
    std::thread b([&] { (void)logout(ctx_); });
    a.join();
    b.join();
    auto state = account_state(ctx_);
    ASSERT_TRUE(state.ok());
    auto keys = remote_keys(number);
    // The device credential on the account must equal the one stored locally.
    if (state->logged_in) {
      // Logged in here: the account service knows this device under the service's key and credential.
      ASSERT_THAT(keys, ElementsAre(service_.key()));
      EXPECT_EQ(account(number).find("devices")->at(0).find("device_credential")->as_string(),
                *entry(CredentialKind::DeviceCredential));
    } else {
      EXPECT_TRUE(keys.empty());
      EXPECT_EQ(vault_->size(), 0u);
    }
    (void)logout(ctx_);
  }
}

}  // namespace
}  // namespace teskal::ui::account
