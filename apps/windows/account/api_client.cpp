/*
 * Wraps libcurl's easy interface for HTTPS requests. HttpClient::build creates one easy handle
 * with fixed TLS, protocol, timeout and trust-anchor settings, and wires the body, header and
 * optional debug callbacks to its Handle. send then sets the URL, headers and method, runs the
 * transfer and gathers the status and body into an HttpResponse through those callbacks. api_send
 * and api_request combine base-address normalisation with a new client per call, and
 * parse_api_error turns error bodies into short codes.
 */
#include "apps/windows/account/api_client.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/utf.hpp"
#include "transport/tls/anchors.hpp"

namespace teskal::ui::account {
namespace {

// curl_global_init runs once per process, before the first handle, whichever thread gets there
// first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string code(std::string_view c) { return std::string(c); }

// A header list that may hold a secret: its strings are zeroed before libcurl frees them.
struct HeaderList {
  // curl_slist_append copies each line, so the copies in this list are what must be zeroed, since
  // the Authorization line carries the bearer secret.
  curl_slist* list = nullptr;
  bool append(const char* line) {
    auto* next = curl_slist_append(list, line);
    // On failure the old list is kept as it was, so the destructor still frees it.
    if (!next) return false;
    list = next;
    return true;
  }
  ~HeaderList() {
    for (auto* n = list; n; n = n->next) secure_zero(n->data, std::strlen(n->data));
    curl_slist_free_all(list);
  }
};

// Characters allowed in an account service error code: lowercase ASCII letters and underscore.
bool is_code_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  std::string anchors;  // the built-in anchors plus a test build's extra ones
  std::size_t body_limit = 0;
  std::function<void(std::string_view)> trace;
  // Per transfer.
  HttpResponse* response = nullptr;
  // head_done means a head with status 200 or more ended during the current transfer; over_limit
  // means on_body refused bytes. send resets both before each transfer.
  bool head_done = false;
  bool over_limit = false;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

void HttpResponse::append(const char* data, std::size_t n) {
  // Example: a 64-byte buffer holding 60 bytes that receives 10 more grows to max(128, 70) = 128,
  // so growth doubles unless one chunk needs more.
  if (size_ + n > body_.size()) {
    // Grow by copying into a larger buffer; the old one is zeroed as it is released.
    SecretBytes bigger(std::max(body_.size() * 2, size_ + n));
    if (size_) std::memcpy(bigger.data(), body_.data(), size_);
    body_ = std::move(bigger);
  }
  std::memcpy(body_.data() + size_, data, n);
  size_ += n;
}

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  std::size_t len = size * n;
  // Bytes already held plus this chunk are checked against body_limit; returning fewer bytes than
  // given makes libcurl abort, so send sees a failure after the head and marks the body
  // incomplete.
  if (h->response->body().size() + len > h->body_limit) {
    h->over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  h->response->append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) heads do not count as the response's head.
    h->head_done = false;
    long status = 0;
    curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
    h->response->status = status;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      h->head_done = true;
      h->response->status = status;
    }
  }
  return len;
}

// Header lines go out with the Authorization value replaced; bodies are never shown.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_IN:
      h->trace(text);
      break;
    case CURLINFO_HEADER_OUT: {
      std::string out;
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto end = text.find('\n', pos);
        // Each line keeps its newline; a last piece without one runs to the end of the text.
        end = end == std::string_view::npos ? text.size() : end + 1;
        auto line = text.substr(pos, end - pos);
        // The header name is matched ignoring case, and the whole line is replaced, value
        // included, so the bearer never reaches the trace.
        if (line.size() >= 14 && strncasecmp(line.data(), "authorization:", 14) == 0) {
          out += "Authorization: <redacted>\r\n";
        } else {
          out += line;
        }
        pos = end;
      }
      h->trace(out);
      break;
    }
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
      // Bodies are traced only as byte counts, in either direction.
      h->trace(std::to_string(size) + (type == CURLINFO_DATA_IN ? " body bytes in\n" : " body bytes out\n"));
      break;
    default:
      break;
  }
  // libcurl expects 0 from a debug callback.
  return 0;
}

}  // namespace

// Defined here, where Handle is complete, so that unique_ptr<Handle> can be moved and destroyed.
HttpClient::HttpClient(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

CodeResult<HttpClient> HttpClient::build(const HttpOptions& options) {
  global_init();
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (!h->curl) return err(code(kHttpClient));
  h->anchors = std::string(transport::tls::kBuiltInAnchorsPem);
  // Extra anchors are joined to the built-in PEM text with a newline between them.
  if (!options.extra_anchors_pem.empty()) h->anchors += "\n" + options.extra_anchors_pem;
  h->body_limit = options.body_limit;
  h->trace = options.trace;

  CURL* c = h->curl;
  // With CURL_BLOB_NOCOPY libcurl points at h->anchors instead of copying it, so the string must
  // outlive every transfer; the Handle owns both.
  curl_blob blob{h->anchors.data(), h->anchors.size(), CURL_BLOB_NOCOPY};
  long limit_ms = static_cast<long>(options.total_limit.count());
  // A limit of zero or less is set as 1 ms, because libcurl reads 0 as no timeout at all.
  bool ok = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? limit_ms : 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            // The bearer secret is the account itself: it must never follow a redirect elsewhere.
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK &&
            // Never the system's store: no CA file or folder besides the blob.
            curl_easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, h.get()) == CURLE_OK;
  // The debug callback and verbose mode are set only when a trace sink exists, since on_debug
  // calls trace without checking it.
  if (ok && h->trace) {
    ok = curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_DEBUGDATA, h.get()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_VERBOSE, 1L) == CURLE_OK;
  }
  if (!ok) return err(code(kHttpClient));
  // Moving the unique_ptr keeps the Handle at the address already registered as callback data.
  return HttpClient(std::move(h));
}

bool fits_header(std::string_view value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

CodeResult<HttpResponse> HttpClient::send(const HttpRequest& request) {
  // Checked before any header is built, so a bearer never goes to an address that is not https.
  if (!request.url.starts_with("https://")) return err(code(kNetworkError));
  // A stored value from before such values were refused must not write lines of its own.
  if (request.bearer && !fits_header(request.bearer->expose())) return err(code(kHttpClient));
  CURL* c = h_->curl;
  HeaderList headers;
  bool ok = true;
  if (request.bearer) {
    constexpr std::string_view kPrefix = "Authorization: Bearer ";
    auto value = request.bearer->expose();
    // The extra byte is the terminator curl_slist_append reads up to.
    SecretBytes line(kPrefix.size() + value.size() + 1);  // zero-terminated, zeroed when released
    std::memcpy(line.data(), kPrefix.data(), kPrefix.size());
    std::memcpy(line.data() + kPrefix.size(), value.data(), value.size());
    ok = headers.append(reinterpret_cast<const char*>(line.data()));
  }
  // No "Expect: 100-continue" round trip, and no form content type on a POST without a body.
  ok = ok && headers.append("Expect:");
  // An empty "Content-Type:" line makes libcurl send no Content-Type, which it would otherwise add
  // to a POST.
  if (request.json_body) {
    ok = ok && headers.append("Content-Type: application/json");
  } else {
    ok = ok && headers.append("Content-Type:");
  }
  // The temporary string lasts until append returns, and the list keeps its own copy.
  if (!request.accept.empty()) ok = ok && headers.append(("Accept: " + request.accept).c_str());
  if (!ok) return err(code(kHttpClient));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      break;
    case HttpMethod::Delete:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  // POST and DELETE always send a body, empty when json_body is unset; the explicit size means the
  // body need not end in a zero byte.
  if (request.method != HttpMethod::Get) {
    std::string_view body = request.json_body ? request.json_body->expose() : std::string_view();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  HttpResponse response;
  // The response lives in this frame; the Handle points at it only while curl_easy_perform runs.
  h_->response = &response;
  h_->head_done = false;
  h_->over_limit = false;
  CURLcode rc = curl_easy_perform(c);
  h_->response = nullptr;
  // The header list is detached from the handle before HeaderList zeroes and frees it at the end
  // of scope.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // A failure before a final head is network_error; after one, the response is still returned with
  // its body marked incomplete, so an over-limit 200 body later gives bad_response in read_json.
  if (rc != CURLE_OK && !h_->head_done) return err(code(kNetworkError));
  if (rc != CURLE_OK) response.body_complete = false;
  return response;
}

CodeResult<std::string> api_base_url(const HttpOptions& options) {
  std::string_view s = utf::trim_white_space(options.base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  constexpr std::string_view kScheme = "https://";
  if (!s.starts_with(kScheme) || s.size() == kScheme.size() || utf::has_white_space(s))
    return err(code(kInvalidApiUrl));
  return std::string(s);
}

std::string parse_api_error(long status, std::string_view body) {
  // Example: status 403 with {"error":"forbidden"} gives forbidden; ["Bad"], an empty code or a
  // second "error" key gives http_403.
  auto fallback = "http_" + std::to_string(status);
  auto doc = json::parse(body);
  if (!doc) return fallback;
  auto root = doc->root();
  std::string_view found;
  if (root.is_array()) {
    if (root.size() != 1 || !root.at(0).is_string()) return fallback;
    found = root.at(0).as_string();
  } else if (root.is_object()) {
    bool seen = false;
    for (auto [k, v] : root) {
      if (k != "error") continue;
      if (seen || !v.is_string()) return fallback;
      seen = true;
      found = v.as_string();
    }
    if (!seen) return fallback;
  } else {
    return fallback;
  }
  if (found.empty()) return fallback;
  for (char ch : found)
    if (!is_code_char(ch)) return fallback;
  return std::string(found);
}

std::string error_from_response(const HttpResponse& response) {
  // An incomplete body counts as empty, so the result is then http_<status>.
  return parse_api_error(response.status, response.body_complete ? response.body() : std::string_view());
}

// A failed send keeps its own code; a sent request with a status outside 2xx takes the code parsed
// from its body.
CodeResult<HttpResponse> send_checked(HttpClient& client, const HttpRequest& request) {
  auto r = client.send(request);
  if (!r) return r;
  if (!r->is_success()) return err(error_from_response(*r));
  return r;
}

CodeResult<HttpResponse> api_send(const HttpOptions& options, ApiRequest request) {
  // A new client is built for each call, so no handle state carries over from one request to the
  // next.
  auto client = HttpClient::build(options);
  if (!client) return err(std::move(client).error());
  auto base = api_base_url(options);
  if (!base) return err(std::move(base).error());
  HttpRequest r;
  r.method = request.method;
  // The base has no trailing slash after normalisation, so paths are expected to begin with '/'.
  r.url = *base + std::string(request.path);
  // The request holds its own clone of the bearer, so the caller keeps its SecretString.
  if (request.bearer) r.bearer = request.bearer->clone();
  r.json_body = std::move(request.json_body);
  return client->send(r);
}

CodeResult<HttpResponse> api_request(const HttpOptions& options, ApiRequest request) {
  auto r = api_send(options, std::move(request));
  if (!r) return r;
  if (!r->is_success()) return err(error_from_response(*r));
  return r;
}

}  // namespace teskal::ui::account
