#pragma once
// Starts the local account service (account_service.py) for a test: its own certificates from a fresh test
// CA, every listener on a free port, and its control interface. Ended with the object.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "tools/pipeclient/child.hpp"

namespace teskal::tools::account {

struct LocalAccountOptions {
  // Token issuer keys (PKCS#8 PEM files), each optionally followed by ":" and its token class.
  std::vector<std::string> issuers;
  // The signed directory envelope to serve.
  std::string directory_file;
  // Extra arguments for "serve".
  std::vector<std::string> extra_args;
};

class LocalAccountService {
 public:
  // Nothing when the service cannot be started; the reason goes to standard error.
  static std::unique_ptr<LocalAccountService> start(LocalAccountOptions options = {});
  ~LocalAccountService();

  // https://localhost:PORT of the TLS 1.3 listener, of the TLS 1.2-only one, and of the one whose
  // certificate comes from another authority.
  std::string url() const;
  std::string tls12_url() const;
  std::string foreign_url() const;
  // The test authority that signed the main certificate (PEM), and the folder holding its files.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& folder() const { return dir_; }

  // One control request; the answer's body, or nothing when the request failed or its status was not 200.
  std::optional<std::string> control(std::string_view method, std::string_view path, std::string_view body = {});
  // The same, parsed (the document stays valid with the returned value).
  std::optional<json::Document> control_json(std::string_view method, std::string_view path,
                                             std::string_view body = {});
  // Shorthands for the scripted answers and the request log.
  bool fault(std::string_view rule_json) { return control("POST", "/faults", rule_json).has_value(); }
  // How many API requests with this method and path (exact, query included) arrived so far.
  int count_requests(std::string_view method, std::string_view path);

 private:
  LocalAccountService() = default;
  std::string dir_;
  std::string ca_pem_;
  int https_ = 0, tls12_ = 0, foreign_ = 0, control_ = 0;
  std::unique_ptr<tools::Child> child_;
};

// Where the service's script is, for tests that run it themselves.
std::string account_service_script();

}  // namespace teskal::tools::account
