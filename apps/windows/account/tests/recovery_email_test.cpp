/*
 * Tests for binding a recovery email to a logged-in account, and for recovering the account number
 * by email on a device with nothing stored. sent_code reads the code the local account service
 * would have mailed, fault rules script single answers, and control calls change the service's
 * settings and clock. Results are checked both as values and through their JSON forms. Several
 * tests assert that input and login checks refuse before any request reaches the service.
 */
#include "apps/windows/account/recovery_email.hpp"

#include <gmock/gmock.h>

#include "apps/windows/account/account_session.hpp"
#include "apps/windows/account/tests/flow_fixture.hpp"

namespace teskal::ui::account {
namespace {

using testing::FlowTest;

class RecoveryEmailTest : public FlowTest {
 protected:
  // A logged-in account with `email` bound to it.
  std::string bound_account(const std::string& email) {
    auto number = new_account();
    log_in_directly(number);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a helper that
    // returns a value.
    EXPECT_TRUE(recovery_email_start(ctx_, email, std::nullopt).ok());
    EXPECT_TRUE(recovery_email_confirm(ctx_, sent_code(email)).ok());
    return number;
  }
  int api_requests() { return static_cast<int>(svc_->control_json("GET", "/requests")->root().size()); }
};

TEST_F(RecoveryEmailTest, BindThenRecoverOnAFreshStore) {
  auto number = new_account();
  log_in_directly(number);
  // The status is {available, bound}: email recovery is offered, but nothing is bound yet.
  EXPECT_EQ(recovery_email_status(ctx_).value(), (RecoveryEmailStatus{true, false}));
  // The address is trimmed of its surrounding spaces but keeps its case, and the exact locale name
  // is sent.
  ASSERT_TRUE(recovery_email_start(ctx_, "  Someone@Example.org ", std::string("pt-BR")));
  EXPECT_EQ(last_body("POST", "/v1/account/email"), R"({"email":"Someone@Example.org","locale":"pt-BR"})");
  auto code = sent_code("Someone@Example.org");
  ASSERT_EQ(code.size(), 6u);
  // A code typed with a space in the middle is sent as six plain digits.
  ASSERT_TRUE(recovery_email_confirm(ctx_, code.substr(0, 3) + " " + code.substr(3)));
  EXPECT_EQ(last_body("POST", "/v1/account/email/confirm"), R"({"code":")" + code + "\"}");
  EXPECT_EQ(recovery_email_status(ctx_).value(), (RecoveryEmailStatus{true, true}));
  EXPECT_EQ(recovery_email_status_json(*recovery_email_status(ctx_)), R"({"available":true,"bound":true})");

  // Another device, nothing stored: the number comes back through the address and the device logs in.
  auto other_vault = std::make_shared<testing::MemoryVault>();
  // A new empty store and a new device key stand for another device with nothing stored.
  ctx_.credentials = std::make_shared<CredentialStore>(other_vault);
  service_.set_key(testing::random_key());
  ASSERT_TRUE(recover_start(ctx_, "Someone@Example.org", std::nullopt));
  // Both recovery calls are sent without authorization, which the log reports as "(none)".
  EXPECT_EQ(last_authorization("POST", "/v1/recover/email"), "(none)");
  EXPECT_EQ(last_body("POST", "/v1/recover/email"), R"({"email":"Someone@Example.org"})");
  auto recovered = recover_finish(ctx_, "Someone@Example.org", sent_code("Someone@Example.org"));
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(last_authorization("POST", "/v1/recover/email/finish"), "(none)");
  EXPECT_EQ(recovered->account_number.expose(), number);
  // The JSON carries the number, the new login state with a hint of the last four digits, and a
  // null login_error.
  EXPECT_EQ(recover_finish_json(*recovered),
            R"({"account_number":")" + number + R"(","account":{"logged_in":true,"account_hint":"•••• )" +
                number.substr(12) + R"("},"login_error":null})");
  EXPECT_EQ(ctx_.credentials->account_number()->expose(), number);
  // The recovering device registered a second key on the account, beside the first device's key.
  EXPECT_EQ(remote_keys(number).size(), 2u);

  ASSERT_TRUE(recovery_email_remove(ctx_));
  EXPECT_EQ(recovery_email_status(ctx_).value(), (RecoveryEmailStatus{true, false}));
}

TEST_F(RecoveryEmailTest, StatusAnswers) {
  auto number = new_account();
  // Status needs a login and is refused locally, before any request.
  EXPECT_EQ(recovery_email_status(ctx_).error(), "not_logged_in");
  EXPECT_EQ(api_requests(), 0);
  log_in_directly(number);
  struct Case {
    const char* rule;
    const char* want;  // a result's JSON, or a code
  };
  // A 503 reports available false whatever its body, while a 500 keeps the service's error code. A
  // 200 must carry a boolean bound; an extra email_hint is ignored.
  const Case cases[] = {
      {R"({"status":503})", R"({"available":false,"bound":false})"},
      {R"({"status":503,"body":{"error":"anything"}})", R"({"available":false,"bound":false})"},
      {R"({"status":500,"body":{"error":"unavailable"}})", "unavailable"},
      {R"({"status":200,"body":{}})", "bad_response"},
      {R"({"status":200,"body":{"bound":null}})", "bad_response"},
      {R"({"status":200,"body":{"bound":true,"email_hint":"s***@example.org"}})", R"({"available":true,"bound":true})"},
      // The body held back far past the limit, which leaves a loaded machine seconds for every other case.
      {R"({"status":200,"body":{"bound":true},"body_delay":600})", "network_error"},
      {R"({"close":true})", "network_error"},
  };
  // A 15-second total limit makes the 600-second delayed body fail as network_error without the
  // test waiting out the delay.
  ctx_.http.total_limit = std::chrono::seconds(15);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::string rule = c.rule;
    // Each rule holds only the answer, so the method and path are added here to aim it at the
    // status request.
    rule.insert(1, R"("method":"GET","path":"/v1/account/email",)");
    ASSERT_TRUE(fault(rule));
    auto r = recovery_email_status(ctx_);
    EXPECT_EQ(r ? recovery_email_status_json(*r) : r.error(), c.want);
  }
}

TEST_F(RecoveryEmailTest, ChecksComeBeforeAnyRequest) {
  auto number = new_account();
  log_in_directly(number);
  struct Case {
    const char* name;
    std::function<CodeResult<void>()> run;
    const char* code;
  };
  // "x@y" fails because its domain has no dot, and "1234567" because a code needs exactly six
  // digits.
  const Case cases[] = {
      {"start, bad address", [&] { return recovery_email_start(ctx_, "someone@example", std::nullopt); }, "invalid_email"},
      {"confirm, five digits", [&] { return recovery_email_confirm(ctx_, "12345"); }, "invalid_code"},
      {"recover start, bad address", [&] { return recover_start(ctx_, "@example.org", std::nullopt); }, "invalid_email"},
      {"finish, both bad: the address first",
       [&]() -> CodeResult<void> {
         // recover_finish returns a value, so its error is moved into a CodeResult<void> to fit
         // the shared case type.
         auto r = recover_finish(ctx_, "x@y", "1");
         if (!r) return err(std::move(r).error());
         return ok_v;
       },
       "invalid_email"},
      {"finish, bad code",
       [&]() -> CodeResult<void> {
         auto r = recover_finish(ctx_, "x@y.z", "1234567");
         if (!r) return err(std::move(r).error());
         return ok_v;
       },
       "invalid_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.code);
  }
  // None of the five refusals sent a request.
  EXPECT_EQ(api_requests(), 0);
  // With an empty store, the logged-in email calls refuse as not_logged_in, again without a
  // request.
  ctx_.credentials = std::make_shared<CredentialStore>(std::make_shared<testing::MemoryVault>());
  EXPECT_EQ(recovery_email_start(ctx_, "a@b.c", std::nullopt).error(), "not_logged_in");
  EXPECT_EQ(recovery_email_confirm(ctx_, "123456").error(), "not_logged_in");
  EXPECT_EQ(recovery_email_remove(ctx_).error(), "not_logged_in");
  EXPECT_EQ(api_requests(), 0);
}

TEST_F(RecoveryEmailTest, LocaleIsSentOnlyForAnExactName) {
  auto number = new_account();
  log_in_directly(number);
  // A higher send limit lets the loop's repeated sends through.
  ASSERT_TRUE(svc_->control("POST", "/settings", R"({"send_limit":10})"));
  // Only an exact name is sent: the wrong case, "en-US" and a leading space all drop the locale
  // member, whereas the payment pages rewrite a locale's case.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"pt-BR", R"({"email":"a@b.co","locale":"pt-BR"})"},
      {"zh-Hant", R"({"email":"a@b.co","locale":"zh-Hant"})"},
      {"pt-br", R"({"email":"a@b.co"})"},
      {"en-US", R"({"email":"a@b.co"})"},
      {" en", R"({"email":"a@b.co"})"},
      {std::nullopt, R"({"email":"a@b.co"})"},
  };
  for (const auto& [locale, body] : cases) {
    SCOPED_TRACE(locale.value_or("(none)"));
    ASSERT_TRUE(recovery_email_start(ctx_, "a@b.co", locale));
    EXPECT_EQ(last_body("POST", "/v1/account/email"), body);
    ASSERT_TRUE(recover_start(ctx_, "a@b.co", locale));
    EXPECT_EQ(last_body("POST", "/v1/recover/email"), body);
  }
}

TEST_F(RecoveryEmailTest, WrongExpiredAndTooManyCodes) {
  const std::string email = "owner@example.org";
  auto number = bound_account(email);
  // With an attempt limit of 2, the wrong code and the expired right code use both attempts, so
  // the third finish is rate_limited.
  ASSERT_TRUE(svc_->control("POST", "/settings", R"({"attempt_limit":2})"));

  // A wrong code, then the right one once its time is up.
  ASSERT_TRUE(recover_start(ctx_, email, std::nullopt));
  auto code = sent_code(email);
  // Chooses a wrong code that cannot equal the real one.
  std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(recover_finish(ctx_, email, wrong).error(), "invalid_code");
  // Moving the service clock on by 601 seconds expires the code, so even the right code is counted
  // as a wrong attempt.
  ASSERT_TRUE(svc_->control("POST", "/time", R"({"advance":601})"));
  EXPECT_EQ(recover_finish(ctx_, email, code).error(), "invalid_code");
  // Attempts run out.
  EXPECT_EQ(recover_finish(ctx_, email, code).error(), "rate_limited");
  // Sending runs out too.
  ASSERT_TRUE(svc_->control("POST", "/time", R"({"advance":3600})"));
  // After an hour, three sends pass and a fourth is rate_limited.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(recover_start(ctx_, email, std::nullopt)) << i;
  EXPECT_EQ(recover_start(ctx_, email, std::nullopt).error(), "rate_limited");
  // The same rules bind the logged-in confirmation.
  ASSERT_TRUE(recovery_email_start(ctx_, "new@example.org", std::nullopt));
  EXPECT_EQ(recovery_email_confirm(ctx_, sent_code("new@example.org") == "000000" ? "111111" : "000000").error(),
            "invalid_code");
  (void)number;
}

TEST_F(RecoveryEmailTest, FinishAnswers) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // "" for success
  };
  auto number = new_account();
  // The finish answer is scripted, so any address recovers this number; a number sent in groups of
  // four is accepted after normalising.
  const Case cases[] = {
      {"number in groups", R"({"account_number":")" + number.substr(0, 4) + " " + number.substr(4, 4) + " " +
                               number.substr(8, 4) + " " + number.substr(12) + R"(","entitlement_expiry":null})",
       ""},
      {"expiry given", R"({"account_number":")" + number + R"(","entitlement_expiry":1900000000})", ""},
      {"15 digits", R"({"account_number":"123456781234567"})", "invalid_account_number"},
      {"no number", R"({"entitlement_expiry":1})", "bad_response"},
      {"expiry as text", R"({"account_number":")" + number + R"(","entitlement_expiry":"soon"})", "bad_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts as a fresh device, so a failure can be checked as leaving nothing stored.
    ctx_.credentials = std::make_shared<CredentialStore>(std::make_shared<testing::MemoryVault>());
    service_.set_key(testing::random_key());
    json::Writer w;
    w.begin_object().member("method", "POST").member("path", "/v1/recover/email/finish").member("status", 200);
    w.member("body", c.body).end_object();
    ASSERT_TRUE(fault(w.str()));
    auto r = recover_finish(ctx_, "a@b.co", "123456");
    // An empty want means success; *c.want tests its first character.
    if (*c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
      EXPECT_FALSE(ctx_.credentials->account_number().ok()) << "nothing stored";
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->account_number.expose(), number);
      ASSERT_TRUE(r->account);
      EXPECT_TRUE(r->account->logged_in);
    }
  }
}

TEST_F(RecoveryEmailTest, FinishCarriesTheLoginFailure) {
  const std::string email = "owner@example.org";
  auto number = bound_account(email);
  // This device is logged in to another account, and the service is down.
  auto other = new_account();
  log_in_directly(other);
  ASSERT_TRUE(recover_start(ctx_, email, std::nullopt));
  service_.fail("forget_tokens", "service_unavailable");
  auto r = recover_finish(ctx_, email, sent_code(email));
  ASSERT_TRUE(r.ok()) << r.error();
  // Recovery still returns the number; the failed login shows as a null account and the service's
  // code in login_error.
  EXPECT_EQ(recover_finish_json(*r),
            R"({"account_number":")" + number + R"(","account":null,"login_error":"service_unavailable"})");
  EXPECT_EQ(entry(CredentialKind::AccountNumber), other) << "the store is as it was";

  // With the service back, a recovery replaces the other login.
  ASSERT_TRUE(recover_start(ctx_, email, std::nullopt));
  r = recover_finish(ctx_, email, sent_code(email));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->account);
  EXPECT_EQ(r->account->account_hint, "\u2022\u2022\u2022\u2022 " + number.substr(12));
  EXPECT_EQ(entry(CredentialKind::AccountNumber), number);
}

}  // namespace
}  // namespace teskal::ui::account
