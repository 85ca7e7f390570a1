#include "tools/update_host/local_update_host.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "tools/testing/control_request.hpp"

namespace teskal::tools::update_host {

namespace {

int port_of(const json::Document& doc, std::string_view name) {
  auto v = doc.root().find(name);
  return v && v->kind() == json::Kind::Uint ? static_cast<int>(v->as_uint()) : 0;
}

}  // namespace

std::unique_ptr<LocalUpdateHost> LocalUpdateHost::start() {
  std::unique_ptr<LocalUpdateHost> h(new LocalUpdateHost());
  std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-update-host.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return nullptr;
  h->dir_ = tmpl;
  {
    tools::Child certs({"/usr/bin/python3", TESKAL_UPDATE_HOST_SCRIPT, "certs", h->dir_});
    if (certs.wait(std::chrono::seconds(30)) != 0) {
      std::fprintf(stderr, "update host: certificates failed\n");
      return nullptr;
    }
  }
  auto ca = fs::read_file(h->dir_ + "/ca.crt", 1 << 16);
  if (!ca) return nullptr;
  h->ca_pem_ = std::move(*ca);
  h->child_ = std::make_unique<tools::Child>(std::vector<std::string>{
      "/usr/bin/python3", TESKAL_UPDATE_HOST_SCRIPT, "serve", "--cert", h->dir_ + "/server.crt", "--key",
      h->dir_ + "/server.key", "--exit-on-eof"});
  auto line = h->child_->read_line(std::chrono::seconds(30));
  auto doc = line ? json::parse(*line) : Result<json::Document, json::Error>(err(json::Error{"no ready line"}));
  if (!doc) {
    std::fprintf(stderr, "update host: no ready line\n");
    return nullptr;
  }
  h->https_ = port_of(*doc, "https");
  h->control_ = port_of(*doc, "control");
  return h;
}

LocalUpdateHost::~LocalUpdateHost() {
  child_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string LocalUpdateHost::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(https_) + std::string(path);
}

std::optional<std::string> LocalUpdateHost::control(std::string_view method, std::string_view path, std::string_view body) {
  return tools::control_request("update host", control_, method, path, body);
}

bool LocalUpdateHost::put(std::string_view path, std::string_view bytes) {
  return control("PUT", "/files" + std::string(path), bytes).has_value();
}
bool LocalUpdateHost::remove(std::string_view path) { return control("DELETE", "/files" + std::string(path)).has_value(); }
bool LocalUpdateHost::fault(std::string_view rule_json) { return control("POST", "/faults", rule_json).has_value(); }
bool LocalUpdateHost::clear_faults() { return control("DELETE", "/faults").has_value(); }
bool LocalUpdateHost::clear_requests() { return control("DELETE", "/requests").has_value(); }

LocalUpdateHost::Seen LocalUpdateHost::seen(std::string_view path) {
  Seen s;
  auto text = control("GET", "/requests");
  if (!text) return s;
  auto doc = json::parse(*text);
  if (!doc) return s;
  for (auto [k, r] : doc->root()) {
    auto p = r.find("path");
    if (!p || p->as_string() != path) continue;
    ++s.count;
    auto a = r.find("accept");
    auto u = r.find("user_agent");
    s.accept = a && a->is_string() ? std::string(a->as_string()) : "";
    s.user_agent = u && u->is_string() ? std::string(u->as_string()) : "";
  }
  return s;
}

LocalUpdateHost* test_update_host() {
  static const std::unique_ptr<LocalUpdateHost> host = LocalUpdateHost::start();
  return host.get();
}

}  // namespace teskal::tools::update_host
