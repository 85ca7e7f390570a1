#include "tools/account/local_account_service.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/testing/control_request.hpp"

namespace teskal::tools::account {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int port_of(const json::Document& doc, std::string_view name) {
  auto v = doc.root().find(name);
  return v && v->kind() == json::Kind::Uint ? static_cast<int>(v->as_uint()) : 0;
}

}  // namespace

std::string account_service_script() { return TESKAL_ACCOUNT_SERVICE_SCRIPT; }

std::unique_ptr<LocalAccountService> LocalAccountService::start(LocalAccountOptions options) {
  std::unique_ptr<LocalAccountService> s(new LocalAccountService());
  char tmpl[] = "/tmp/teskal-account.XXXXXX";
  if (!::mkdtemp(tmpl)) return nullptr;
  s->dir_ = tmpl;
  {
    tools::Child certs({"/usr/bin/python3", account_service_script(), "certs", s->dir_});
    if (certs.wait(std::chrono::seconds(30)) != 0) {
      std::fprintf(stderr, "account service: certificates failed\n");
      return nullptr;
    }
  }
  s->ca_pem_ = read_file(s->dir_ + "/ca.crt");
  std::vector<std::string> argv = {"/usr/bin/python3", account_service_script(), "serve",
                                   "--cert", s->dir_ + "/server.crt", "--key", s->dir_ + "/server.key",
                                   "--tls12-port", "0", "--foreign-cert", s->dir_ + "/other.crt",
                                   "--foreign-key", s->dir_ + "/other.key", "--exit-on-eof"};
  for (const auto& i : options.issuers) argv.insert(argv.end(), {"--issuer", i});
  if (!options.directory_file.empty()) argv.insert(argv.end(), {"--directory", options.directory_file});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  s->child_ = std::make_unique<tools::Child>(argv);
  auto line = s->child_->read_line(std::chrono::seconds(30));
  if (!line) {
    std::fprintf(stderr, "account service: no ready line\n");
    return nullptr;
  }
  auto doc = json::parse(*line);
  if (!doc) {
    std::fprintf(stderr, "account service: bad ready line %s\n", line->c_str());
    return nullptr;
  }
  s->https_ = port_of(*doc, "https");
  s->tls12_ = port_of(*doc, "tls12");
  s->foreign_ = port_of(*doc, "foreign");
  s->control_ = port_of(*doc, "control");
  return s;
}

LocalAccountService::~LocalAccountService() {
  child_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string LocalAccountService::url() const { return "https://localhost:" + std::to_string(https_); }
std::string LocalAccountService::tls12_url() const { return "https://localhost:" + std::to_string(tls12_); }
std::string LocalAccountService::foreign_url() const { return "https://localhost:" + std::to_string(foreign_); }

std::optional<std::string> LocalAccountService::control(std::string_view method, std::string_view path,
                                                        std::string_view body) {
  return tools::control_request("account service", control_, method, path, body);
}

std::optional<json::Document> LocalAccountService::control_json(std::string_view method, std::string_view path,
                                                                std::string_view body) {
  auto text = control(method, path, body);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

int LocalAccountService::count_requests(std::string_view method, std::string_view path) {
  auto doc = control_json("GET", "/requests");
  if (!doc) return -1;
  int n = 0;
  for (auto [k, r] : doc->root()) {
    auto m = r.find("method");
    auto p = r.find("path");
    if (m && p && m->as_string() == method && p->as_string() == path) ++n;
  }
  return n;
}

}  // namespace teskal::tools::account
