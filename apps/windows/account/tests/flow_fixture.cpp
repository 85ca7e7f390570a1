/*
 * Implements the FlowTest fixture: it starts a local account service with two issuers and installs
 * a directory on it. It then points the account context at that service's URL and CA, the
 * credential store, the fake RPC service, and test-controlled region, URL-opener and locale hooks.
 * The remaining helpers read the service's control endpoints (/requests, /sent, /state, /accounts)
 * or the credential store, so tests can check what was sent and stored.
 */
#include "apps/windows/account/tests/flow_fixture.hpp"

#include <algorithm>
#include <cctype>

#include "apps/windows/account/account_session.hpp"

namespace teskal::ui::account::testing {

void FlowTest::SetUp() {
  tools::account::LocalAccountOptions o;
  // Two "--new-issuer standard" pairs make two issuers, which the size check below relies on.
  o.extra_args = {"--new-issuer", "standard", "--new-issuer", "standard"};
  svc_ = tools::account::LocalAccountService::start(o);
  ASSERT_TRUE(svc_);
  ASSERT_TRUE(svc_->control("PUT", "/directory",
                            R"({"key_id":"d1","payload":"cGF5bG9hZA==","signature":"c2ln","domain":"teskal/directory/v1"})"));
  auto state = svc_->control_json("GET", "/state");
  ASSERT_TRUE(state);
  auto issuers = *state->root().find("issuers");
  // Issuer ids are the member names of "issuers". The fake service receives the same ids, so
  // blind_tokens accepts the keys the real issuers use.
  for (auto [id, v] : issuers) issuer_ids_.emplace_back(id);
  ASSERT_EQ(issuer_ids_.size(), 2u);
  service_.set_issuer_key_ids(issuer_ids_);
  ctx_.http.base_url = svc_->url();
  ctx_.http.extra_anchors_pem = svc_->ca_pem();
  ctx_.credentials = store_;
  ctx_.rpc = service_.caller();
  // Reads region_ at each call, so a test can change it after SetUp.
  ctx_.region = [this] { return region_; };
  ctx_.open_url = [this](const std::string& url) {
    // When opener_fails_ is set, the opener reports failure and records nothing.
    if (opener_fails_) return false;
    opened_.push_back(url);
    return true;
  };
  // Stand-ins for the desktop program's locale mapping: exact names, and names in any letter case.
  static const std::vector<std::string> kLocales = {"en", "zh-Hans", "zh-Hant", "es", "pt-BR",
                                                    "ru", "ar",      "hi",      "ja", "fr"};
  // Exact, case-sensitive matching, whereas normalize_locale below ignores case and returns the
  // canonical spelling, e.g. "ZH-HANS" gives "zh-Hans". Both require the lengths to match.
  ctx_.match_supported_locale = [](std::string_view v) -> std::optional<std::string> {
    for (const auto& l : kLocales)
      if (l == v) return l;
    return std::nullopt;
  };
  ctx_.normalize_locale = [](std::string_view tag) -> std::optional<std::string> {
    for (const auto& l : kLocales)
      if (std::equal(l.begin(), l.end(), tag.begin(), tag.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return l;
    return std::nullopt;
  };
}

// Every matching request overwrites the previous one, so the last one wins. Returns empty when
// nothing matches or the control query fails.
std::optional<std::string> FlowTest::last_body(std::string_view method, std::string_view path) {
  auto doc = svc_->control_json("GET", "/requests");
  std::optional<std::string> out;
  if (!doc) return out;
  for (auto [k, r] : doc->root())
    if (r.find("method")->as_string() == method && r.find("path")->as_string() == path)
      out = std::string(r.find("body")->as_string());
  return out;
}

std::optional<std::string> FlowTest::last_authorization(std::string_view method, std::string_view path) {
  auto doc = svc_->control_json("GET", "/requests");
  std::optional<std::string> out;
  if (!doc) return out;
  for (auto [k, r] : doc->root()) {
    if (r.find("method")->as_string() == method && r.find("path")->as_string() == path) {
      auto a = r.find("authorization");
      // A null authorization becomes "(none)", so a request without the header differs from no
      // request at all.
      out = a->is_null() ? std::string("(none)") : std::string(a->as_string());
    }
  }
  return out;
}

// Returns the last code sent to that exact address, or an empty string when there is none.
std::string FlowTest::sent_code(std::string_view email) {
  auto doc = svc_->control_json("GET", "/sent");
  std::string code;
  if (!doc) return code;
  for (auto [k, s] : doc->root())
    if (s.find("email")->as_string() == email) code = std::string(s.find("code")->as_string());
  return code;
}

std::string FlowTest::new_account(const std::string& fields) {
  // The fields are spliced inside braces, e.g. R"("device_slots":0)" becomes {"device_slots":0}.
  // An empty string is returned if the call fails.
  auto doc = svc_->control_json("POST", "/accounts", "{" + fields + "}");
  EXPECT_TRUE(doc);
  return doc ? std::string(doc->root().find("account_number")->as_string()) : std::string();
}

json::Value FlowTest::account(const std::string& number) {
  auto doc = svc_->control_json("GET", "/state");
  EXPECT_TRUE(doc);
  // Each fetched document is kept in docs_ for the fixture's lifetime, and the returned value is
  // taken from that stored copy. An unknown number records a failure and returns the document
  // root.
  docs_.push_back(std::move(*doc));
  auto accounts = *docs_.back().root().find("accounts");
  for (auto [k, a] : accounts)
    if (a.find("account_number")->as_string() == number) return a;
  ADD_FAILURE() << "no account " << number;
  return docs_.back().root();
}

std::vector<std::string> FlowTest::remote_keys(const std::string& number) {
  std::vector<std::string> keys;
  auto devices = *account(number).find("devices");
  // Keys come back in the order the account lists its devices.
  for (auto [k, d] : devices) keys.emplace_back(d.find("wg_public_key")->as_string());
  return keys;
}

// Read failures and absent entries both become nullopt here, and neither is flagged as a failure.
std::optional<std::string> FlowTest::entry(CredentialKind kind) {
  auto r = store_->credential_get(kind);
  if (!r || !*r) return std::nullopt;
  return std::string((*r)->expose());
}

// Logs in without the UI flow, then clears the recorded calls and requests so later assertions see
// only the test's own traffic.
void FlowTest::log_in_directly(const std::string& number) {
  auto state = finish_login(ctx_, number);
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_TRUE(state->logged_in);
  service_.clear_calls();
  clear_requests();
}

}  // namespace teskal::ui::account::testing
