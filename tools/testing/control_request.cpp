#include "tools/testing/control_request.hpp"

#include <curl/curl.h>

#include <cstdio>

namespace teskal::tools {

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string> control_request(std::string_view peer, int port, std::string_view method,
                                           std::string_view path, std::string_view body) {
  CURL* c = curl_easy_init();
  if (!c) return std::nullopt;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  std::string m(method), b(body), out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!b.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  long status = 0;
  bool ok = curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200;
  curl_easy_cleanup(c);
  if (!ok) {
    std::fprintf(stderr, "%.*s control %s %s: status %ld %s\n", static_cast<int>(peer.size()), peer.data(), m.c_str(),
                 url.c_str(), status, out.c_str());
    return std::nullopt;
  }
  return out;
}

}  // namespace teskal::tools
