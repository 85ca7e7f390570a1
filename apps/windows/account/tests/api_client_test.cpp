// The account service client over real TLS against the local account service: outcomes to codes, what a
// request looks like on the wire, and what never leaves the program.

#include "apps/windows/account/api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdlib.h>

#include <array>
#include <string>

#include "tools/account/local_account_service.hpp"

namespace teskal::ui::account {
namespace {

using tools::account::LocalAccountService;

// The smallest decode target for the account creation answer: just the number.
struct Created {
  std::string account_number;
};

// Opens v as a record against a single field spec, then reads that field as a string. Any failure
// from the open or the read is passed back as the json::Error.
Result<Created, json::Error> decode_created(json::Value v) {
  static constexpr std::array<json::FieldSpec, 1> kFields{{{"account_number", true}}};
  auto r = json::Record::open(v, "struct CreatedAccount", kFields);
  if (!r) return err(std::move(r).error());
  // Index 0 is the slot of the only spec in kFields.
  auto s = json::read_string(*r->get(0));
  if (!s) return err(std::move(s).error());
  return Created{std::string(*s)};
}

// Starts a fresh local service for each test and points the options at its URL and CA. TLS
// therefore verifies against the test authority and no scripted answer outlives a test.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = LocalAccountService::start();
    ASSERT_TRUE(svc_);
    options_.base_url = svc_->url();
    options_.extra_anchors_pem = svc_->ca_pem();
  }

  // POST /v1/accounts through the whole chain, decoded as the account creation answer.
  CodeResult<Created> create(const HttpOptions& options) {
    // Transport and status failures come back as codes. Only a successful reply reaches read_json
    // and the decoder.
    auto r = api_request(options, ApiRequest{HttpMethod::Post, "/v1/accounts"});
    if (!r) return err(std::move(r).error());
    return read_json(*r, decode_created);
  }
  // Uses the fixture's options, which reach the local service.
  CodeResult<Created> create() { return create(options_); }

  std::unique_ptr<LocalAccountService> svc_;
  HttpOptions options_;
};

// Drives POST /v1/accounts through scripted answers and checks the code each one maps to. 2xx
// bodies must decode exactly: a repeated member, trailing data or no body all give bad_response.
// Error bodies yield their code only when it is well formed and otherwise fall back to http_ and
// the status.
TEST_F(ApiClientTest, OutcomesMapToCodes) {
  struct Case {
    const char* name;
    std::string rule;  // scripted answer for POST /v1/accounts; empty: the real one
    const char* want;  // code, or "" for success
  };
  // Wraps the rest of a rule into a scripted answer for POST /v1/accounts.
  auto with = [](std::string r) { return R"({"method":"POST","path":"/v1/accounts",)" + r + "}"; };
  const Case cases[] = {
      {"2xx with the record", "", ""},
      {"2xx that is not JSON", with(R"("status":200,"body":"<html>")"), "bad_response"},
      {"2xx of the wrong shape", with(R"("status":200,"body":{"number":"1"})"), "bad_response"},
      {"2xx with a repeated member", with(R"("status":200,"body":"{\"account_number\":\"1\",\"account_number\":\"2\"}")"),
       "bad_response"},
      {"2xx with trailing data", with(R"("status":201,"body":"{\"account_number\":\"1\"} x")"), "bad_response"},
      {"2xx without a body", with(R"("status":204)"), "bad_response"},
      {"4xx with a code", with(R"("status":404,"body":{"error":"not_found"})"), "not_found"},
      {"4xx with the array form", with(R"("status":404,"body":["not_found"])"), "not_found"},
      {"429 with a further member", with(R"("status":429,"body":{"error":"rate_limited","retry_after":30})"),
       "rate_limited"},
      {"429 with two error members", with(R"("status":429,"body":"{\"error\":\"a\",\"error\":\"b\"}")"), "http_429"},
      {"5xx without a body", with(R"("status":500)"), "http_500"},
      {"5xx with plain text", with(R"("status":502,"body":"Bad Gateway")"), "http_502"},
      {"5xx with a code of other characters", with(R"("status":500,"body":{"error":"Server-Error"})"), "http_500"},
      {"a redirect is not followed", with(R"("status":302,"redirect":"/v1/elsewhere")"), "http_302"},
      {"a body over the cap", with(R"("oversize":1100000)"), "bad_response"},
      {"an error body over the cap counts as empty", with(R"("status":500,"oversize":1100000)"), "http_500"},
      {"connection closed without an answer", with(R"("close":true)"), "network_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.rule.empty()) {
      ASSERT_TRUE(svc_->fault(c.rule));
    }
    auto r = create();
    // An empty want means success. The real service answers with a 16-character account number.
    if (*c.want == 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->account_number.size(), 16u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // Checks on the service side that the 302 target was never requested.
  EXPECT_EQ(svc_->count_requests("GET", "/v1/elsewhere"), 0) << "redirect followed";
}

// A 307 to a reachable, trusted path on the same service is still not followed. The result is
// http_307 and the target sees no request, so the account number is never sent there.
TEST_F(ApiClientTest, RedirectElsewhereNeverCarriesTheBearer) {
  // The redirect points at the same service under another path, reachable and trusted.
  std::string target = svc_->url() + "/v1/devices";
  ASSERT_TRUE(svc_->fault(R"({"method":"GET","path":"/v1/account","status":307,"redirect":")" + target + "\"}"));
  SecretString number("1234567812345678");
  auto r = api_request(options_, ApiRequest{HttpMethod::Get, "/v1/account", &number});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "http_307");
  EXPECT_EQ(svc_->count_requests("GET", "/v1/devices"), 0);
}

// total_limit covers the time from sending until the last body byte. std::async runs the three
// cases at once, so the test waits about one limit rather than three.
TEST_F(ApiClientTest, TimeLimitRunsFromSendingToTheEndOfTheBody) {
  // What is late is held back for minutes, far past the limit; the limit leaves a loaded machine seconds for
  // the rest, so each outcome says only which part came in time. The cases run side by side, one path each.
  options_.total_limit = std::chrono::seconds(15);
  struct Case {
    const char* name;
    std::string path;
    const char* rule;  // the rest of the scripted answer
    const char* want;
  };
  const Case cases[] = {
      // No head in time: nothing was answered.
      {"head late", "/v1/late/head", R"("delay":600,"pass":true)", "network_error"},
      // The head of a 2xx arrived, its body did not.
      {"2xx body late", "/v1/late/body", R"("status":200,"body":{"account_number":"1"},"body_delay":600)",
       "bad_response"},
      // The head of an error arrived, its body did not: the body counts as empty.
      {"error body late", "/v1/late/error", R"("status":503,"body":{"error":"unavailable"},"body_delay":600)",
       "http_503"},
  };
  std::vector<std::future<std::string>> outcomes;
  for (const auto& c : cases) {
    // Each case is scripted on its own path so that concurrent requests cannot match another
    // case's rule.
    ASSERT_TRUE(svc_->fault(R"({"path":")" + c.path + "\"," + c.rule + "}"));
    outcomes.push_back(std::async(std::launch::async, [this, path = c.path] {
      auto r = api_request(options_, ApiRequest{HttpMethod::Post, path});
      if (!r) return r.error();
      // The decoder accepts any JSON, so the outcome shows only whether a complete body arrived in
      // time.
      auto read = read_json(*r, [](json::Value) -> Result<bool, json::Error> { return true; });
      return read ? std::string("read") : read.error();
    }));
  }
  // The futures were pushed in case order, so index i pairs each outcome with its case.
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].get(), cases[i].want) << cases[i].name;
}

// Bearers holding CR LF, a lone LF or a NUL are refused before sending with http_client. The
// service must record no /v1/tokens request at all.
TEST_F(ApiClientTest, ABearerThatWouldBreakItsHeaderLineIsNeverSent) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, because a plain char pointer literal would end the string
  // at it.
  for (const auto& bearer : {"dc\r\nX-Injected: yes"s, "dc\nX"s, "dc\0cut"s}) {
    SecretString value{std::string_view(bearer)};
    auto r = api_request(options_, ApiRequest{HttpMethod::Post, "/v1/tokens", &value});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "http_client");
  }
  EXPECT_EQ(svc_->count_requests("POST", "/v1/tokens"), 0);
}

// A TLS 1.2 endpoint, a certificate from another authority, and options without the extra anchor
// must each fail with network_error.
TEST_F(ApiClientTest, RefusesWeakOrUntrustedTls) {
  HttpOptions tls12 = options_;
  tls12.base_url = svc_->tls12_url();
  HttpOptions foreign = options_;
  foreign.base_url = svc_->foreign_url();
  HttpOptions built_in_only = options_;
  built_in_only.extra_anchors_pem.clear();
  // The system's store is never consulted, even where OpenSSL's environment names the test authority.
  std::string ca_file = svc_->folder() + "/ca.crt";
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", svc_->folder().c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", ca_file.c_str(), 1);
  // All three failures occur while the OpenSSL and curl variables point at the test authority.
  for (const auto* o : {&tls12, &foreign, &built_in_only}) {
    auto r = create(*o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "network_error");
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("CURL_CA_BUNDLE");
  // With the variables cleared, the normal options still succeed, so the three failures above came
  // from the options and not from the service.
  EXPECT_TRUE(create().ok());
}

// A plain http base address is refused up front with invalid_api_url. Below that check,
// HttpClient::send itself also refuses an http URL with network_error, and the service records
// nothing.
TEST_F(ApiClientTest, PlainHttpIsNeverSent) {
  HttpOptions plain = options_;
  plain.base_url = "http" + svc_->url().substr(5);
  auto r = create(plain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid_api_url");
  // Below the base address check too.
  auto client = HttpClient::build(options_);
  ASSERT_TRUE(client.ok());
  HttpRequest req;
  req.url = plain.base_url + "/v1/accounts";
  auto sent = client->send(req);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "network_error");
  EXPECT_EQ(svc_->count_requests("GET", "/v1/accounts"), 0);
}

TEST_F(ApiClientTest, RequestsCarryTheirHeadersAndBodyExactly) {
  // Pads the base address with spaces and trailing slashes. The recorded paths below show these
  // are stripped, with no doubled slash.
  options_.base_url = "  " + svc_->url() + "//  ";
  SecretString number("1234567812345678");
  // Scripted 200 answers let every request succeed whatever the real service would say about these
  // paths.
  ASSERT_TRUE(svc_->fault(R"({"path":"/v1/devices","status":200,"body":{}})"));
  ASSERT_TRUE(svc_->fault(R"({"path":"/v1/account","status":200,"body":{}})"));
  ASSERT_TRUE(svc_->fault(R"({"method":"DELETE","path":"/v1/devices/x","status":204})"));
  ASSERT_TRUE(svc_->fault(R"({"path":"/v1/accounts","status":200,"body":{}})"));
  ASSERT_TRUE(api_request(options_, ApiRequest{HttpMethod::Post, "/v1/devices", &number,
                                               SecretString(R"({"wg_public_key":"k"})")}));
  ASSERT_TRUE(api_request(options_, ApiRequest{HttpMethod::Get, "/v1/account", &number}));
  ASSERT_TRUE(api_request(options_, ApiRequest{HttpMethod::Delete, "/v1/devices/x", &number}));
  ASSERT_TRUE(api_request(options_, ApiRequest{HttpMethod::Post, "/v1/accounts"}));

  auto log = svc_->control_json("GET", "/requests");
  ASSERT_TRUE(log);
  auto root = log->root();
  // Exactly four requests were logged, and they are indexed in the order they were sent.
  ASSERT_EQ(root.size(), 4u);
  struct Want {
    const char* method;
    const char* path;
    const char* authorization;  // nullptr: none
    const char* content_type;
    const char* body;
  };
  // The authorization header appears only where a bearer was given, the content type only where a
  // body was sent, and the body must match byte for byte.
  const Want want[] = {
      {"POST", "/v1/devices", "Bearer 1234567812345678", "application/json", R"({"wg_public_key":"k"})"},
      {"GET", "/v1/account", "Bearer 1234567812345678", nullptr, ""},
      {"DELETE", "/v1/devices/x", "Bearer 1234567812345678", nullptr, ""},
      {"POST", "/v1/accounts", nullptr, nullptr, ""},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].path);
    auto r = root.at(i);
    EXPECT_EQ(r.find("method")->as_string(), want[i].method);
    EXPECT_EQ(r.find("path")->as_string(), want[i].path);
    EXPECT_EQ(r.find("user_agent")->as_string(), "TESKAL-Windows");
    if (want[i].authorization) {
      EXPECT_EQ(r.find("authorization")->as_string(), want[i].authorization);
    } else {
      EXPECT_TRUE(r.find("authorization")->is_null());
    }
    if (want[i].content_type) {
      EXPECT_EQ(r.find("content_type")->as_string(), want[i].content_type);
    } else {
      EXPECT_TRUE(r.find("content_type")->is_null());
    }
    EXPECT_EQ(r.find("body")->as_string(), want[i].body);
  }
}

// Collects the client's debug lines through the trace hook and also captures stdout and stderr.
// Neither the account number nor the device credential may appear in any of them, while the trace
// must show the redacted Authorization line.
TEST_F(ApiClientTest, SecretsNeverShowInDebugOutput) {
  std::string trace;
  options_.trace = [&](std::string_view line) { trace += line; };
  auto created = create();
  ASSERT_TRUE(created.ok());
  SecretString number(created->account_number);
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Only the requests run while output is captured. The assertions wait until capture has ended,
  // because an ASSERT that returned early would leave the capture running.
  auto reg = api_request(options_, ApiRequest{HttpMethod::Post, "/v1/devices", &number,
                                              SecretString(R"({"wg_public_key":")" + key + "\"}")});
  std::string credential;
  if (reg) {
    auto doc = json::parse(reg->body());
    if (doc) credential = std::string(doc->root().find("device_credential")->as_string());
  }
  SecretString bearer(credential);
  auto tokens = api_send(options_, ApiRequest{HttpMethod::Post, "/v1/tokens", &bearer,
                                              SecretString(R"({"class":"standard","key_id":"x","blinded_messages":[]})")});
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(reg.ok()) << reg.error();
  ASSERT_FALSE(credential.empty());
  ASSERT_TRUE(tokens.ok());
  EXPECT_THAT(trace, ::testing::HasSubstr("Authorization: <redacted>"));
  EXPECT_THAT(trace, ::testing::HasSubstr("POST /v1/devices"));
  for (const std::string& secret : {created->account_number, credential}) {
    EXPECT_EQ(trace.find(secret), std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos);
  }
}

// api_base_url trims surrounding whitespace, including U+3000, tabs and newlines, and strips
// trailing slashes. It keeps a port and requires lowercase https with a host. A space in the host
// or a non-breaking space in the path is refused.
TEST(ApiBaseUrl, NormalisesOrRefuses) {
  struct Case {
    const char* in;
    const char* want;  // "" for invalid_api_url
  };
  const Case cases[] = {
      {"https://api.example", "https://api.example"},
      {"  https://api.example/ ", "https://api.example"},
      {"\u3000https://api.example//\t\n", "https://api.example"},
      {"https://api.example:8443///", "https://api.example:8443"},
      {"http://api.example", ""},
      {"HTTPS://api.example", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https://api example", ""},
      {"https://api.example/\u00a0x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    HttpOptions o;
    o.base_url = c.in;
    auto r = api_base_url(o);
    if (*c.want) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "invalid_api_url");
    }
  }
  // Default-constructed options resolve to kAccountServiceUrl, whereas an explicitly empty string
  // is refused.
  EXPECT_EQ(*api_base_url(HttpOptions{}), kAccountServiceUrl);
}

// parse_api_error yields the error code only for a single well-formed code in an object or a
// one-string array, with surrounding whitespace and extra members allowed. Codes with capitals,
// digits, hyphens, dots or non-ASCII fall back to http_ and the status. So do repeated error
// members, non-string values, trailing data and truncated JSON. For example, error2 gives
// http_500.
TEST(ParseApiError, CodesAndFallbacks) {
  struct Case {
    long status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {404, R"({"error":"not_found"})", "not_found"},
      {404, R"(["not_found"])", "not_found"},
      {404, " \n{\"error\" : \"not_found\"}\t ", "not_found"},
      {401, R"({"detail":{"x":[1,2]},"error":"unauthorized","n":null})", "unauthorized"},
      {429, R"({"error":"rate_limited","retry":5})", "rate_limited"},
      {429, R"({"error":"rate_limited","error":"rate_limited"})", "http_429"},
      {500, "", "http_500"},
      {500, "   ", "http_500"},
      {500, "Internal Server Error", "http_500"},
      {500, R"({"error":""})", "http_500"},
      {500, R"({"error":"Unavailable"})", "http_500"},
      {500, R"({"error":"error2"})", "http_500"},
      {500, R"({"error":"not-found"})", "http_500"},
      {500, R"({"error":"a.b"})", "http_500"},
      {500, R"({"error":7})", "http_500"},
      {500, R"({"code":"x"})", "http_500"},
      {500, R"([])", "http_500"},
      {500, R"(["a","b"])", "http_500"},
      {500, R"([7])", "http_500"},
      {500, R"("unavailable")", "http_500"},
      {500, R"({"error":"unavailable"} {})", "http_500"},
      {502, R"({"error":"bad_gateway")", "http_502"},
      {503, "{\"error\":\"caf\u00e9\"}", "http_503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_api_error(c.status, c.body), c.want);
  }
}

}  // namespace
}  // namespace teskal::ui::account
