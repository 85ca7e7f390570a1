#pragma once
// The HTTPS client of the account service (and of update downloads): one libcurl handle per request, TLS 1.3
// at least, the built-in trust anchors only, no redirects, a capped response body, and the mapping of every
// outcome to a response or one snake_case code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace teskal::ui::account {

// Failures that cross into command results are snake_case codes.
template <class T>
using CodeResult = Result<T, std::string>;

inline constexpr std::string_view kHttpClient = "http_client";
inline constexpr std::string_view kInvalidApiUrl = "invalid_api_url";
inline constexpr std::string_view kNetworkError = "network_error";
inline constexpr std::string_view kBadResponse = "bad_response";

// The account service the shipped program talks to.
inline constexpr std::string_view kAccountServiceUrl = "https://api.teskal.com";
inline constexpr std::string_view kUserAgent = "TESKAL-Windows";

struct HttpOptions {
  // The account service's base address (updates use full addresses and ignore it).
  std::string base_url = std::string(kAccountServiceUrl);
  // PEM certificates trusted besides the built-in anchors. Only test builds set it.
  std::string extra_anchors_pem;
  // From sending until the body has been read.
  std::chrono::milliseconds total_limit{std::chrono::seconds(15)};
  // A longer body is not read: the response's body counts as unreadable.
  std::size_t body_limit = std::size_t{1} << 20;
  // Sent as User-Agent (the updater sends its own).
  std::string user_agent = std::string(kUserAgent);
  // When set, receives libcurl's debug lines: protocol text and headers, the Authorization value replaced,
  // never body bytes.
  std::function<void(std::string_view)> trace;
};

// Whether a value may stand in a header line: no control character (C0 or DEL), so it can neither end the
// line nor cut it short.
bool fits_header(std::string_view value);

enum class HttpMethod : std::uint8_t { Get, Post, Delete };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent as "Authorization: Bearer <value>".
  std::optional<SecretString> bearer;
  // Sent with Content-Type application/json; without it the request has no body and no content type.
  std::optional<SecretString> json_body;
  // Sent as the Accept header when not empty.
  std::string accept;
};

// A response whose head arrived. The body is kept in memory that is zeroed when released.
class HttpResponse {
 public:
  long status = 0;
  // False when the body could not be read whole (time limit, lost connection, over the size limit).
  bool body_complete = true;

  std::string_view body() const { return {reinterpret_cast<const char*>(body_.data()), size_}; }
  bool is_success() const { return status >= 200 && status <= 299; }
  // Adds received body bytes.
  void append(const char* data, std::size_t n);

 private:
  SecretBytes body_;
  std::size_t size_ = 0;
};

// One request's client. Never shared or reused: every request builds its own.
class HttpClient {
 public:
  // build_http_client: the client or "http_client".
  static CodeResult<HttpClient> build(const HttpOptions& options);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request: the response once its head arrived, else "network_error" (nothing is sent to an
  // address that is not https), or "http_client" for a bearer value that does not fit a header.
  CodeResult<HttpResponse> send(const HttpRequest& request);

  struct Handle;

 private:
  explicit HttpClient(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// The normalised base address: white space around it and trailing "/" removed; "invalid_api_url" unless it
// is "https://" and more, with no white space inside.
CodeResult<std::string> api_base_url(const HttpOptions& options);

// The account service's code from an error body ({"error": code} or [code]) when it is [a-z_]+, else
// "http_<status>".
std::string parse_api_error(long status, std::string_view body);
// parse_api_error over the response's body; an unreadable body counts as empty.
std::string error_from_response(const HttpResponse& response);

// The response when its status is 2xx, else its mapped code.
CodeResult<HttpResponse> send_checked(HttpClient& client, const HttpRequest& request);

// One account service request: a path under the base address ("/v1/..."), its authorisation and body.
struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  std::string_view path;
  const SecretString* bearer = nullptr;
  std::optional<SecretString> json_body;
};

// build_http_client, api_base_url, then send: any status, or the code of the failed step.
CodeResult<HttpResponse> api_send(const HttpOptions& options, ApiRequest request);
// As api_send, then send_checked's rule: a status outside 2xx gives its mapped code.
CodeResult<HttpResponse> api_request(const HttpOptions& options, ApiRequest request);

// Reads a 2xx body as JSON and decodes it: any failure is "bad_response".
template <class Decode>
auto read_json(const HttpResponse& response, Decode&& decode)
    -> CodeResult<typename decltype(decode(std::declval<json::Value>()))::value_type> {
  if (!response.body_complete) return err(std::string(kBadResponse));
  auto doc = json::parse(response.body());
  if (!doc) return err(std::string(kBadResponse));
  auto v = decode(doc->root());
  if (!v) return err(std::string(kBadResponse));
  return std::move(*v);
}

}  // namespace teskal::ui::account
