/*
 * Tests the account sync run against the fixture's local account service. It covers what the run
 * returns for logged-out and logged-in devices, when and how it refills blind tokens, how it
 * reconciles the stored wg interface pairing, and how it migrates an older stored private key.
 * Each test arranges service state and scripted answers through the fixture, calls sync(ctx_),
 * then checks the result's fields and the calls the service recorded. Table-driven tests reset the
 * recorded calls between cases, so every count and call list refers to one case only.
 */
#include "apps/windows/account/account_sync.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "apps/windows/account/account_session.hpp"
#include "apps/windows/account/device_registration.hpp"
#include "apps/windows/account/tests/flow_fixture.hpp"

namespace teskal::ui::account {
namespace {

using ::testing::ElementsAre;
using testing::FlowTest;

using testing::kOlderPrivate;
using testing::kOlderPublic;

// Adds two helpers to the shared flow fixture: one that produces a logged-in device and one that
// scripts a refused token request.
class AccountSyncTest : public FlowTest {
 protected:
  // Creates a fresh account and logs in without going through the service flow. It returns the
  // number so tests can look up the account's remote device keys later.
  std::string logged_in() {
    auto number = new_account();
    log_in_directly(number);
    return number;
  }
  // Scripts a 400 answer to POST /v1/tokens whose error member is the given code. The code is
  // spliced into the JSON text as is, so it must hold no quote or backslash. Returns whether the
  // service accepted the rule.
  bool fail_token_request(const std::string& code) {
    return fault(R"({"method":"POST","path":"/v1/tokens","status":400,"body":{"error":")" + code + "\"}}");
  }
};

// Without a login the run reads only the status and the directory. The service's count of 3 is
// reported as is with no refill, and both error fields stay null.
TEST_F(AccountSyncTest, LoggedOutGetsTheDirectoryOnly) {
  service_.set_tokens(3);
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sync_result_json(*r),
            R"({"directory":{"serial":1,"relays":[{"id":"r1","country":"Switzerland","city":"Basel"}],"issuer_key_ids":[")" +
                issuer_ids_[0] + R"(",")" + issuer_ids_[1] + R"("]},"tokens_available":3,"token_error":null,"wg_error":null})");
  // Exactly these two methods, in this order: no token or device request goes out while logged
  // out.
  EXPECT_THAT(service_.calls(), ElementsAre("status", "load_directory"));
  EXPECT_EQ(service_.directory()->key_id, "d1");
}

// The refill threshold is eight. With 8 tokens left nothing is requested. With 7, one blind_tokens
// request brings the total to 39, which is the 7 already held plus a batch of 32.
TEST_F(AccountSyncTest, RefillsBelowEightOnly) {
  logged_in();
  service_.set_tokens(8);
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tokens_available, 8u);
  EXPECT_EQ(service_.count("blind_tokens"), 0);

  service_.set_tokens(7);
  r = sync(ctx_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->tokens_available, 39u);
  EXPECT_EQ(r->token_error, std::nullopt);
  EXPECT_EQ(r->wg_error, std::nullopt);
  EXPECT_EQ(service_.count("blind_tokens"), 1);
  EXPECT_EQ(service_.tokens(), 39u);
  // The token request went out with the device credential, not the account number.
  auto log = svc_->control_json("GET", "/requests");
  // Walks the service's request log so that every /v1/tokens request is checked, not only the
  // first one.
  for (auto [k, req] : log->root()) {
    if (req.find("path")->as_string() == "/v1/tokens") {
      EXPECT_EQ(req.find("authorization")->as_string(), "Bearer " + *entry(CredentialKind::DeviceCredential));
    }
  }
}

// A failed status read is taken as zero tokens, so a full batch of 32 is fetched.
TEST_F(AccountSyncTest, FailedStatusCountsAsNone) {
  logged_in();
  service_.fail("status", "service_unavailable");
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tokens_available, 32u);
}

// Each case scripts refusals for the first keys in order, and any key beyond them gets the real
// answer. tries counts blind_tokens requests. For example, key_expired on the first key lets the
// second key succeed: 32 tokens after 2 tries. entitlement_required and token_quota_exceeded stop
// after one try. With no keys, no request is made and the error is no_issuer_key.
TEST_F(AccountSyncTest, IssuerKeysAreTriedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> codes;  // answers for the first keys, in order; beyond them the real one
    std::vector<std::string> key_ids;
    std::optional<std::string> token_error;
    std::uint32_t tokens;
    int tries;
  };
  auto ids = issuer_ids_;
  const Case cases[] = {
      {"first expired, second good", {"key_expired"}, ids, std::nullopt, 32, 2},
      {"all unknown", {"unknown_key_id", "unknown_key_id"}, ids, "unknown_key_id", 0, 2},
      {"class mismatch then unknown", {"class_mismatch", "unknown_key_id"}, ids, "unknown_key_id", 0, 2},
      {"entitlement ends the refill", {"entitlement_required"}, ids, "entitlement_required", 0, 1},
      {"quota ends the refill", {"token_quota_exceeded"}, ids, "token_quota_exceeded", 0, 1},
      {"no keys", {}, {}, "no_issuer_key", 0, 0},
  };
  logged_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case at zero tokens so a refill is always due.
    service_.set_tokens(0);
    service_.set_issuer_key_ids(c.key_ids);
    service_.clear_calls();
    for (const auto& code : c.codes) ASSERT_TRUE(fail_token_request(code));
    auto r = sync(ctx_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->token_error, c.token_error);
    EXPECT_EQ(r->tokens_available, c.tokens);
    EXPECT_EQ(service_.count("blind_tokens"), c.tries);
    // Drops any scripted answers the case did not consume, so they cannot answer the next case's
    // requests.
    svc_->control("DELETE", "/faults");
  }
}

// Three service-side failures in one logged-in session. Recorded calls are not cleared between
// steps, so counts add up across them.
TEST_F(AccountSyncTest, ServiceSideTokenFailures) {
  logged_in();
  // The service does not know the first key: the next one is tried.
  service_.fail("blind_tokens", "unknown_issuer_key");
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token_error, std::nullopt);
  EXPECT_EQ(r->tokens_available, 32u);
  // The service refuses the signatures: that ends the refill.
  service_.set_tokens(0);
  service_.fail("store_tokens", "bad_issuer_response");
  r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token_error, "bad_issuer_response");
  // One store_tokens from the earlier successful refill plus one refused attempt. The refusal is
  // not retried with another key.
  EXPECT_EQ(service_.count("store_tokens"), 2);
  // A body that is not an IssueTokensResponse.
  service_.set_tokens(0);
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/tokens","status":200,"body":{"signatures":[]}})"));
  r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token_error, "bad_response");
  // No device credential: not logged in as far as tokens go.
  store_->credential_delete(CredentialKind::DeviceCredential);
  r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token_error, std::nullopt) << "without a credential the device counts as logged out: no refill";
}

// The directory still loads, but the device and token connections close without an answer. The run
// succeeds, and each of those failures lands in its own error field as network_error.
TEST_F(AccountSyncTest, AccountServiceGoneAfterTheDirectory) {
  logged_in();
  // A broken wg entry forces reconcile to ask GET /v1/devices, which then hits the closed
  // connection.
  ASSERT_TRUE(store_->credential_set(CredentialKind::WgInterfaceEntry, "{broken"));
  ASSERT_TRUE(fault(R"({"method":"GET","path":"/v1/devices","close":true})"));
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/tokens","close":true})"));
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->directory.issuer_key_ids, issuer_ids_);
  EXPECT_EQ(r->wg_error, "network_error");
  EXPECT_EQ(r->token_error, "network_error");
  EXPECT_EQ(service_.count("blind_tokens"), 1) << "a network failure is not a reason to try the next key";
  EXPECT_EQ(r->tokens_available, 0u);
}

// Any failure in the status or directory step fails the whole run with that step's code. No other
// service method is called afterwards.
TEST_F(AccountSyncTest, DirectoryStepFailsTheWholeRun) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
  };
  const Case cases[] = {
      {"account service unreachable", [&] { ctx_.http.base_url = "https://127.0.0.1:1"; }, "network_error"},
      {"service stopped", [&] { service_.fail("*", "service_unavailable", 2); }, "service_unavailable"},
      {"directory refused", [&] { service_.fail("load_directory", "directory_rejected"); }, "directory_rejected"},
      {"another kind", [&] { service_.wrong_kind("load_directory"); }, "unexpected_result"},
      {"not an envelope", [&] { fault(R"({"path":"/v1/directory","status":200,"body":{"key_id":"k"}})"); },
       "bad_response"},
      {"envelope with a repeated member",
       [&] {
         // The body is a JSON text in which key_id appears twice. It must be refused as
         // bad_response rather than one copy being picked.
         fault(R"({"path":"/v1/directory","status":200,"body":"{\"key_id\":\"a\",\"key_id\":\"b\",\"payload\":\"p\",\"signature\":\"s\",\"domain\":\"d\"}"})");
       },
       "bad_response"},
      {"directory missing", [&] { fault(R"({"path":"/v1/directory","status":404,"body":{"error":"not_found"}})"); },
       "not_found"},
  };
  logged_in();
  auto base = ctx_.http.base_url;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the base address change made by the first case.
    ctx_.http.base_url = base;
    service_.clear_calls();
    c.arrange();
    auto r = sync(ctx_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.code);
    for (const auto& m : service_.calls()) EXPECT_THAT(m, ::testing::AnyOf("status", "load_directory"));
  }
}

// A directory envelope in the four-element array form is accepted and stored with the same four
// fields.
TEST_F(AccountSyncTest, ArrayFormEnvelopeIsCarriedUnchanged) {
  ASSERT_TRUE(fault(R"({"path":"/v1/directory","status":200,"body":["k","p","s","d"]})"));
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*service_.directory(), (protocol::Signed{"k", "p", "s", "d"}));
}

// When the keyring cannot be read, the whole run fails with keyring_unavailable instead of folding
// the failure into the token or wg errors.
TEST_F(AccountSyncTest, KeyringUnavailableFailsTheRun) {
  logged_in();
  vault_->fail_reads("*");
  auto r = sync(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keyring_unavailable");
}

// Three reconcile situations in turn: the service lost its interface, the stored entry is broken,
// and the lookup or the set fails.
TEST_F(AccountSyncTest, ReconcileRestoresTheInterface) {
  auto number = logged_in();
  auto stored = parse_stored_wg(*entry(CredentialKind::WgInterfaceEntry));
  // The service lost its interface (say, it was cleared); the stored pairing is put back without asking.
  ASSERT_TRUE(service_.caller()(WgInterface{}));
  service_.set_tokens(20);
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->wg_error, std::nullopt);
  EXPECT_EQ(service_.interface(), stored->wg_interface);
  // The stored entry was readable, so no device lookup was needed to put the interface back.
  EXPECT_EQ(requests("GET", "/v1/devices"), 0);

  // A broken entry: reconcile asks the account service and stores the pairing it finds.
  ASSERT_TRUE(store_->credential_set(CredentialKind::WgInterfaceEntry, "{broken"));
  r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->wg_error, std::nullopt);
  // The broken entry costs exactly one device lookup, and the pairing stored afterwards equals the
  // original one.
  EXPECT_EQ(requests("GET", "/v1/devices"), 1);
  EXPECT_EQ(parse_stored_wg(*entry(CredentialKind::WgInterfaceEntry)), stored);

  // Failures are the wg_error, not the run's.
  ASSERT_TRUE(store_->credential_set(CredentialKind::WgInterfaceEntry, "{broken"));
  ASSERT_TRUE(fault(R"({"method":"GET","path":"/v1/devices","status":500})"));
  r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->wg_error, "http_500");
  service_.fail("set_wg_interface", "invalid_wg_interface");
  r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->wg_error, "invalid_wg_interface");
  (void)number;
}

// The account number and an older private key are stored, and a device is registered under the
// older public key. The run moves the account to the service key: only that key remains remote,
// the private key entry is removed, a device credential is stored and the state reads logged in.
TEST_F(AccountSyncTest, OlderKeyMigratesToTheServiceKey) {
  auto number = new_account();
  ASSERT_TRUE(store_->credential_set(CredentialKind::AccountNumber, number));
  ASSERT_TRUE(store_->credential_set(CredentialKind::WgPrivateKey, kOlderPrivate));
  ASSERT_TRUE(post_device(ctx_, SecretString(number), kOlderPublic));
  service_.set_tokens(20);
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->token_error, std::nullopt);
  EXPECT_THAT(remote_keys(number), ElementsAre(service_.key()));
  EXPECT_EQ(entry(CredentialKind::WgPrivateKey), std::nullopt);
  EXPECT_TRUE(entry(CredentialKind::DeviceCredential));
  EXPECT_TRUE(account_state(ctx_)->logged_in);
}

// When the service key equals the older public key, that device is not deleted. The stored private
// key is still removed.
TEST_F(AccountSyncTest, OlderKeyEqualToTheServiceKeyIsNotDeleted) {
  auto number = new_account();
  service_.set_key(kOlderPublic);
  ASSERT_TRUE(store_->credential_set(CredentialKind::AccountNumber, number));
  ASSERT_TRUE(store_->credential_set(CredentialKind::WgPrivateKey, kOlderPrivate));
  service_.set_tokens(20);
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(requests("DELETE", "/v1/devices/" + *device_id(kOlderPublic)), 0);
  EXPECT_THAT(remote_keys(number), ElementsAre(kOlderPublic));
  EXPECT_EQ(entry(CredentialKind::WgPrivateKey), std::nullopt);
}

// With no device slots the migration cannot register, so its code becomes the token_error and the
// older private key stays in the store.
TEST_F(AccountSyncTest, FailedMigrationIsTheTokenError) {
  auto number = new_account(R"("device_slots":0)");
  ASSERT_TRUE(store_->credential_set(CredentialKind::AccountNumber, number));
  ASSERT_TRUE(store_->credential_set(CredentialKind::WgPrivateKey, kOlderPrivate));
  service_.set_tokens(9);
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token_error, "device_slots_full");
  EXPECT_EQ(entry(CredentialKind::WgPrivateKey), kOlderPrivate);
}

// The hook fires when the outer run reaches load_directory, after it has read a count of 0. A
// nested run then stores a full batch. The outer run must see 32 and store nothing, leaving one
// store_tokens in total. done stops the nested run's own load_directory from firing the hook
// again.
TEST_F(AccountSyncTest, CountReadBeforeAnotherRunStoredIsReadAgain) {
  logged_in();
  service_.set_tokens(0);
  // This run has read its count (0); before it takes the lock, another run stores a whole batch.
  bool done = false;
  service_.before_each([&](const std::string& method) {
    if (method != "load_directory" || done) return;
    done = true;
    auto other = sync(ctx_);
    EXPECT_TRUE(other.ok());
    EXPECT_EQ(other->tokens_available, 32u);
  });
  auto r = sync(ctx_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->tokens_available, 32u);
  EXPECT_EQ(service_.tokens(), 32u);
  EXPECT_EQ(service_.count("store_tokens"), 1);
  // Removes the hook so it cannot fire on calls made after this test.
  service_.before_each(nullptr);
}

// Two runs start together on separate threads, three rounds over. Each round must end with exactly
// one stored batch of 32, not two.
TEST_F(AccountSyncTest, OverlappingRunsStoreOneBatch) {
  logged_in();
  for (int round = 0; round < 3; ++round) {
    service_.set_tokens(0);
    service_.clear_calls();
    std::thread a([&] { EXPECT_TRUE(sync(ctx_).ok()); });
    std::thread b([&] { EXPECT_TRUE(sync(ctx_).ok()); });
    a.join();
    b.join();
    EXPECT_EQ(service_.tokens(), 32u);
    EXPECT_EQ(service_.count("store_tokens"), 1);
  }
}

}  // namespace
}  // namespace teskal::ui::account
