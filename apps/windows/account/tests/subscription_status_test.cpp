/*
 * Tests the subscription flow against the fake account service that FlowTest runs. Each test logs
 * in a fresh account, then either sets the body the service returns for GET /v1/account through
 * its control endpoint or adds a fault rule. It then compares the view JSON, or the error code,
 * that subscription gives back. The cases cover how each provider is shown, malformed answers,
 * HTTP and network failures, a device count that may be missing, purchase rules by region, and
 * calls that overlap on two threads.
 */
#include "apps/windows/account/subscription_status.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "apps/windows/account/device_registration.hpp"
#include "apps/windows/account/tests/flow_fixture.hpp"

namespace teskal::ui::account {
namespace {

using testing::FlowTest;

class SubscriptionTest : public FlowTest {
 protected:
  void SetUp() override {
    // The base setup runs first because new_account and log_in_directly use the service and
    // context it prepares.
    FlowTest::SetUp();
    number_ = new_account();
    log_in_directly(number_);
  }
  // The account service's answer to GET /v1/account for this account, verbatim.
  void answer(const std::string& body) {
    json::Writer w;
    // The body is sent as a string member, so the service can return text that is not a valid
    // object, such as "five" or a duplicated key.
    w.begin_object().member("account_body", body).end_object();
    ASSERT_TRUE(svc_->control("POST", "/accounts/" + number_, w.str()));
  }
  std::string view() {
    auto r = subscription(ctx_);
    // One string holds either the view JSON or the error code, so a single comparison checks both
    // kinds of outcome.
    return r ? subscription_view_json(*r) : r.error();
  }
  std::string number_;
};

TEST_F(SubscriptionTest, NotLoggedInSendsNothing) {
  // An empty in-memory store means no account number is held. The empty request log then shows the
  // flow stops before any HTTP call.
  ctx_.credentials = std::make_shared<CredentialStore>(std::make_shared<testing::MemoryVault>());
  EXPECT_EQ(view(), "not_logged_in");
  EXPECT_EQ(svc_->control_json("GET", "/requests")->root().size(), 0u);
}

TEST_F(SubscriptionTest, ViewOfEachProviderAndState) {
  struct Case {
    const char* name;
    const char* answer;
    const char* view;
  };
  // Views keep a fixed key order. The plan and external_subscriptions fields never show up in the
  // view, and with the default region purchase_available is true.
  const Case cases[] = {
      {"slots only", R"({"device_slots":5})",
       R"({"entitlement_expiry":null,"device_slots":5,"provider":null,"auto_renew":null,"billing_issue":null,)"
       R"("sub_expires_at":null,"purchase_available":true,"stripe_trial_days":null,"devices_used":1})"},
      {"stripe without auto_renew",
       R"({"device_slots":5,"entitlement_expiry":1900000000,"subscription":{"provider":"stripe","expires_at":1900000000}})",
       R"({"entitlement_expiry":1900000000,"device_slots":5,"provider":"stripe","auto_renew":null,)"
       R"("billing_issue":null,"sub_expires_at":1900000000,"purchase_available":true,"stripe_trial_days":null,)"
       R"("devices_used":1})"},
      {"apple renewing",
       R"({"device_slots":5,"entitlement_expiry":1900000000,"subscription":{"provider":"apple","expires_at":1900000000,)"
       R"("auto_renew":true,"billing_issue":false,"plan":"yearly","switch_yearly":false},"external_subscriptions":["apple"]})",
       R"({"entitlement_expiry":1900000000,"device_slots":5,"provider":"apple","auto_renew":true,)"
       R"("billing_issue":false,"sub_expires_at":1900000000,"purchase_available":true,"stripe_trial_days":null,)"
       R"("devices_used":1})"},
      {"google cancelled with a payment problem",
       R"({"device_slots":3,"entitlement_expiry":1700000000,"subscription":{"provider":"google","expires_at":1700000000,)"
       R"("auto_renew":false,"billing_issue":true,"plan":"monthly"}})",
       R"({"entitlement_expiry":1700000000,"device_slots":3,"provider":"google","auto_renew":false,)"
       R"("billing_issue":true,"sub_expires_at":1700000000,"purchase_available":true,"stripe_trial_days":null,)"
       R"("devices_used":1})"},
      {"telegram weekly, nulls as none",
       R"({"device_slots":5,"entitlement_expiry":null,"subscription":{"provider":"telegram","expires_at":1,"auto_renew":null,)"
       R"("plan":"weekly"},"stripe_trial_days":7})",
       R"({"entitlement_expiry":null,"device_slots":5,"provider":"telegram","auto_renew":null,"billing_issue":null,)"
       R"("sub_expires_at":1,"purchase_available":true,"stripe_trial_days":7,"devices_used":1})"},
      {"no subscription, trial offered", R"({"device_slots":5,"subscription":null,"stripe_trial_days":3})",
       R"({"entitlement_expiry":null,"device_slots":5,"provider":null,"auto_renew":null,"billing_issue":null,)"
       R"("sub_expires_at":null,"purchase_available":true,"stripe_trial_days":3,"devices_used":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    EXPECT_EQ(view(), c.view);
  }
}

TEST_F(SubscriptionTest, UnusableAnswers) {
  // Each answer breaks one rule: device_slots missing, negative, 2^32 (4294967296), a float or a
  // string; a negative expiry; an unknown or wrongly cased provider; no expires_at; an unknown
  // plan; a non-boolean auto_renew; a null or unknown external list; a duplicate key; a
  // non-object.
  const char* answers[] = {
      R"({})",
      R"({"device_slots":-1})",
      R"({"device_slots":4294967296})",
      R"({"device_slots":5.0})",
      R"({"device_slots":"5"})",
      R"({"device_slots":5,"entitlement_expiry":-5})",
      R"({"device_slots":5,"subscription":{"provider":"paypal","expires_at":1}})",
      R"({"device_slots":5,"subscription":{"provider":"Stripe","expires_at":1}})",
      R"({"device_slots":5,"subscription":{"provider":"stripe"}})",
      R"({"device_slots":5,"subscription":{"provider":"stripe","expires_at":1,"plan":"daily"}})",
      R"({"device_slots":5,"subscription":{"provider":"stripe","expires_at":1,"auto_renew":"yes"}})",
      R"({"device_slots":5,"external_subscriptions":null})",
      R"({"device_slots":5,"external_subscriptions":["stripe","visa"]})",
      R"({"device_slots":5,"device_slots":5})",
      R"("five")",
  };
  for (const char* a : answers) {
    SCOPED_TRACE(a);
    answer(a);
    EXPECT_EQ(view(), "bad_response");
  }
}

TEST_F(SubscriptionTest, AccountRequestFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":401,"body":{"error":"unauthorized"}})", "unauthorized"},
      {R"({"status":502})", "http_502"},
      {R"({"close":true})", "network_error"},
  };
  for (const auto& [rule, code] : cases) {
    std::string r = rule;
    // Inserting after the opening brace limits the rule to the account request: {"status":502}
    // becomes {"method":"GET","path":"/v1/account","status":502}.
    r.insert(1, R"("method":"GET","path":"/v1/account",)");
    ASSERT_TRUE(fault(r));
    EXPECT_EQ(view(), code);
  }
}

TEST_F(SubscriptionTest, DeviceCountIsBestEffort) {
  answer(R"({"device_slots":5})");
  ASSERT_TRUE(fault(R"({"method":"GET","path":"/v1/devices","status":500})"));
  // A failing device list does not fail the view; only devices_used turns null.
  EXPECT_THAT(view(), ::testing::HasSubstr(R"("devices_used":null)"));
  ASSERT_TRUE(fault(R"({"method":"GET","path":"/v1/devices","status":200,"body":{"devices":[{"wg_public_key":"k"}]}})"));
  EXPECT_THAT(view(), ::testing::HasSubstr(R"("devices_used":null)"));
  // A second device of the account.
  ASSERT_TRUE(post_device(ctx_, SecretString(number_), testing::random_key()));
  EXPECT_THAT(view(), ::testing::HasSubstr(R"("devices_used":2})"));
}

TEST(PurchaseRule, Regions) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"DE", true}, {"FR", false}, {"fr", false}, {"Fr", false},
      {"CN", false},        {"cn", false}, {"FRA", true}, {"", true},    {"US", true},
  };
  // Only FR and CN block purchase, in any letter case; none, empty, three-letter and other codes
  // allow it.
  for (const auto& [region, allowed] : cases) EXPECT_EQ(purchase_allowed(region), allowed) << region.value_or("-");
}

TEST_F(SubscriptionTest, RegionSetsPurchaseAvailable) {
  answer(R"({"device_slots":5})");
  for (const auto& [region, want] : {std::pair{"FR", "false"}, std::pair{"cn", "false"}, std::pair{"DE", "true"}}) {
    // Changing region_ changes the region the context reports for the next view.
    region_ = region;
    EXPECT_THAT(view(), ::testing::HasSubstr(std::string("\"purchase_available\":") + want)) << region;
  }
}

TEST_F(SubscriptionTest, OverlappingCallsAreIndependent) {
  answer(R"({"device_slots":5})");
  std::string a, b;
  std::thread t1([&] { a = view(); });
  std::thread t2([&] { b = view(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // Each call makes its own account and device requests, so two overlapping calls give two of
  // each, with nothing shared between them.
  EXPECT_EQ(requests("GET", "/v1/account"), 2);
  EXPECT_EQ(requests("GET", "/v1/devices"), 2);
}

}  // namespace
}  // namespace teskal::ui::account
