/*
 * Tests for opening the checkout and billing-portal pages through the account context, against the
 * local account service. Each test starts with a fresh account logged in on the store, and the
 * helpers turn every result into "ok" or its error code. The fixture's region_, opener_fails_ and
 * opened_ let a test choose the purchase region, make the URL opener fail, and see which URLs
 * reached it. Fault rules and the service's request log show what was sent.
 */
#include "apps/windows/account/payment_pages.hpp"

#include <gmock/gmock.h>

#include "apps/windows/account/subscription_status.hpp"
#include "apps/windows/account/tests/flow_fixture.hpp"

namespace teskal::ui::account {
namespace {

using ::testing::ElementsAre;
using testing::FlowTest;

class PaymentPagesTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    number_ = new_account();
    log_in_directly(number_);
  }
  std::string checkout(Plan plan, std::string_view locale = "en") {
    auto r = open_checkout(ctx_, plan, locale);
    return r ? "ok" : r.error();
  }
  std::string portal(std::optional<std::string> flow, std::string_view locale = "en") {
    auto r = open_portal(ctx_, locale, flow);
    return r ? "ok" : r.error();
  }
  // Counts every request the service logged, whatever its method or path, by the size of the
  // control interface's request list.
  int api_requests() { return static_cast<int>(svc_->control_json("GET", "/requests")->root().size()); }
  std::string number_;
};

TEST_F(PaymentPagesTest, CheckoutOpensAndCompletes) {
  // The locale "pt-br" goes out as "pt-BR"; further down, the unknown locale "xx" is left out of
  // the body entirely.
  ASSERT_EQ(checkout(Plan::Yearly, "pt-br"), "ok");
  EXPECT_EQ(last_body("POST", "/v1/checkout/stripe"), R"({"plan":"yearly","locale":"pt-BR"})");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_THAT(opened_[0], ::testing::StartsWith("https://checkout.stripe.com/c/pay/cs_test_"));
  // The payment provider confirms; the subscription shows it.
  auto session = opened_[0].substr(opened_[0].rfind('/') + 1);
  ASSERT_TRUE(svc_->control("POST", "/checkout/" + session + "/complete"));
  auto view = subscription(ctx_);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->provider, "stripe");
  EXPECT_EQ(view->auto_renew, true);
  // A second checkout is refused by the account service with its own code.
  EXPECT_EQ(checkout(Plan::Monthly, "xx"), "stripe_subscription_exists");
  EXPECT_EQ(last_body("POST", "/v1/checkout/stripe"), R"({"plan":"monthly"})");

  // The billing portal, aimed at cancelling.
  ASSERT_EQ(portal("cancel", "fr"), "ok");
  EXPECT_EQ(last_body("POST", "/v1/portal/stripe"), R"({"locale":"fr","flow":"cancel"})");
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_THAT(opened_[1], ::testing::StartsWith("https://billing.stripe.com/p/session/"));
}

TEST_F(PaymentPagesTest, CheckoutRulesBeforeAnyRequest) {
  // Region codes match whatever their case.
  for (const char* region : {"FR", "fr", "CN"}) {
    region_ = region;
    EXPECT_EQ(checkout(Plan::Monthly), "purchase_unavailable_region");
  }
  region_ = "DE";
  // The weekly plan is refused locally as checkout_unavailable while the region allows purchases.
  EXPECT_EQ(checkout(Plan::Weekly), "checkout_unavailable");
  // Swapping in a store with an empty vault logs the device out without touching the service.
  ctx_.credentials = std::make_shared<CredentialStore>(std::make_shared<testing::MemoryVault>());
  EXPECT_EQ(checkout(Plan::Monthly), "not_logged_in");
  region_ = "FR";
  EXPECT_EQ(checkout(Plan::Monthly), "purchase_unavailable_region") << "even logged out";
  // None of these refusals sent a request or opened a URL.
  EXPECT_EQ(api_requests(), 0);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(PaymentPagesTest, CheckoutAnswers) {
  struct Case {
    const char* rule;
    const char* want;
  };
  // 409 unknown_plan and 503 both become checkout_unavailable, while the subscription-exists and
  // unauthorized answers keep the service's code. A status with no body becomes http_<status>, and
  // a dropped connection becomes network_error. A 200 needs a URL under the checkout prefix;
  // trial_days may be missing, null or a number, but not text. The array body is also accepted and
  // its URL opened.
  const Case cases[] = {
      {R"({"status":409,"body":{"error":"unknown_plan"}})", "checkout_unavailable"},
      {R"({"status":503,"body":{"error":"unavailable"}})", "checkout_unavailable"},
      {R"({"status":409,"body":{"error":"stripe_subscription_exists"}})", "stripe_subscription_exists"},
      {R"({"status":401,"body":{"error":"unauthorized"}})", "unauthorized"},
      {R"({"status":500})", "http_500"},
      {R"({"close":true})", "network_error"},
      {R"({"status":200,"body":{"trial_days":7}})", "bad_response"},
      {R"({"status":200,"body":{"url":"https://checkout.stripe.com/x","trial_days":"7"}})", "bad_response"},
      {R"({"status":200,"body":{"url":"https://checkout.stripe.com/x","trial_days":null}})", "ok"},
      {R"({"status":200,"body":["https://checkout.stripe.com/y",3]})", "ok"},
      {R"({"status":200,"body":{"url":"https://billing.stripe.com/x"}})", "bad_response"},
      {R"({"status":200,"body":{"url":"https://checkout.stripe.com.evil.example/x"}})", "bad_response"},
      {R"({"status":200,"body":{"url":"https://user@checkout.stripe.com/x"}})", "bad_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::string r = c.rule;
    // Inserting right after the opening brace adds the method and path members, so each rule
    // targets only the checkout request.
    r.insert(1, R"("method":"POST","path":"/v1/checkout/stripe",)");
    ASSERT_TRUE(fault(r));
    EXPECT_EQ(checkout(Plan::Monthly), c.want);
  }
  // Only the two successful cases reached the opener, in order; each refused URL was stopped
  // before opening.
  EXPECT_THAT(opened_, ElementsAre("https://checkout.stripe.com/x", "https://checkout.stripe.com/y"));
}

TEST_F(PaymentPagesTest, OpenerFailureComesAfterTheRequest) {
  // The request is made first and only the opening fails, so the service still sees exactly one
  // request.
  opener_fails_ = true;
  EXPECT_EQ(checkout(Plan::Monthly), "browser_unavailable");
  EXPECT_EQ(requests("POST", "/v1/checkout/stripe"), 1);
  // A subscription set through the control interface lets the portal request succeed, so that only
  // the opener fails.
  ASSERT_TRUE(svc_->control("POST", "/accounts/" + number_,
                            R"({"subscription":{"provider":"stripe","expires_at":4000000000}})"));
  EXPECT_EQ(portal(std::nullopt), "browser_unavailable");
  EXPECT_EQ(requests("POST", "/v1/portal/stripe"), 1);
}

TEST_F(PaymentPagesTest, PortalFlows) {
  // No purchase rule here.
  region_ = "CN";
  // Flow names are checked locally, exactly and with their case: an unknown name, the wrong case
  // and an empty string are each bad_request, with no request sent.
  EXPECT_EQ(portal("switch_yearly"), "bad_request");
  EXPECT_EQ(portal("Cancel"), "bad_request");
  EXPECT_EQ(portal(""), "bad_request");
  EXPECT_EQ(api_requests(), 0);
  EXPECT_EQ(portal(std::nullopt), "no_stripe_subscription");

  ASSERT_TRUE(svc_->control("POST", "/accounts/" + number_,
                            R"({"subscription":{"provider":"stripe","expires_at":4000000000}})"));
  // An empty portal_flows list makes the service refuse any flow, which leads the client to retry
  // without the flow.
  ASSERT_TRUE(svc_->control("POST", "/settings", R"({"portal_flows":[]})"));
  clear_requests();
  // A flow it cannot offer: once more without it.
  EXPECT_EQ(portal("update_payment", "zh-hant"), "ok");
  EXPECT_EQ(requests("POST", "/v1/portal/stripe"), 2);
  // The retry body has no flow, and "zh-hant" was sent as "zh-Hant".
  EXPECT_EQ(last_body("POST", "/v1/portal/stripe"), R"({"locale":"zh-Hant"})");
  // Without a flow that answer is final after one request.
  clear_requests();
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/portal/stripe","status":400,"body":{"error":"portal_flow_unavailable"}})"));
  EXPECT_EQ(portal(std::nullopt, "xx"), "portal_flow_unavailable");
  EXPECT_EQ(requests("POST", "/v1/portal/stripe"), 1);
  EXPECT_EQ(last_body("POST", "/v1/portal/stripe"), "{}");
  // The retry's own failure is the answer.
  clear_requests();
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/portal/stripe","status":400,"body":{"error":"portal_flow_unavailable"}})"));
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/portal/stripe","status":404,"body":{"error":"no_stripe_subscription"}})"));
  EXPECT_EQ(portal("cancel"), "no_stripe_subscription");
  // Two requests in total: the one with the flow and a single retry without it.
  EXPECT_EQ(requests("POST", "/v1/portal/stripe"), 2);
  // Other answers.
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/portal/stripe","status":503,"body":{"error":"unavailable"}})"));
  // An unavailable portal maps to portal_unavailable, not to the checkout code.
  EXPECT_EQ(portal(std::nullopt), "portal_unavailable");
  ASSERT_TRUE(fault(R"({"method":"POST","path":"/v1/portal/stripe","status":200,"body":{"url":"https://checkout.stripe.com/x"}})"));
  // A checkout URL is refused from the portal, because each page accepts only its own prefix.
  EXPECT_EQ(portal(std::nullopt), "bad_response");
}

TEST(PaymentUrl, ByteForByte) {
  // The checkout prefix is 28 bytes and the billing prefix 27. long_ok pads the checkout prefix
  // with 'a' to 4096 bytes in total, the longest URL accepted.
  std::string checkout(kCheckoutPrefix);
  ASSERT_EQ(checkout.size(), 28u);
  ASSERT_EQ(kBillingPrefix.size(), 27u);
  std::string long_ok = checkout + std::string(4096 - checkout.size(), 'a');
  struct Case {
    std::string url;
    bool ok;
  };
  // Matching is byte for byte, so each of these fails: the prefix alone, a change in the case of
  // the scheme or host, a port, a longer host, and the other page's prefix. After the prefix,
  // ASCII and Unicode spaces and control bytes are refused, including NUL, DEL and C1 controls. A
  // query, a fragment and non-ASCII letters are kept.
  const Case cases[] = {
      {checkout, false},
      {checkout + "a", true},
      {checkout + "c/pay/cs_1?x=1#frag", true},
      {long_ok, true},
      {long_ok + "a", false},
      {checkout + "a b", false},
      {checkout + "a\tb", false},
      {checkout + "a\u00a0b", false},
      {checkout + "a\u0085b", false},
      {checkout + "a\u2028", false},
      {checkout + "a\u3000", false},
      {checkout + std::string("a\0b", 3), false},
      {checkout + "a\x7f", false},
      {checkout + "a\u0090", false},
      {checkout + "caf\u00e9", true},
      {"http://checkout.stripe.com/a", false},
      {"HTTPS://checkout.stripe.com/a", false},
      {"https://Checkout.stripe.com/a", false},
      {"https://checkout.stripe.com.example/a", false},
      {"https://checkout.stripe.com:443/a", false},
      {std::string(kBillingPrefix) + "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    auto r = validate_payment_url(c.url, kCheckoutPrefix);
    EXPECT_EQ(r.ok(), c.ok);
    // An accepted URL is returned unchanged, with no normalising.
    if (r) {
      EXPECT_EQ(*r, c.url);
    } else {
      EXPECT_EQ(r.error(), "bad_response");
    }
  }
  // The billing prefix is accepted when it is the prefix passed in.
  EXPECT_TRUE(validate_payment_url(std::string(kBillingPrefix) + "p/session/x", kBillingPrefix).ok());
}

}  // namespace
}  // namespace teskal::ui::account
