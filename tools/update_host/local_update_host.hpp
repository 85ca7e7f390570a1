#pragma once
// Starts the local update host (update_host.py) for a test: its own test CA and certificate, a free port,
// and its control interface to publish files and script faults. Ended with the object.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/pipeclient/child.hpp"

namespace teskal::tools::update_host {

// Where the tests publish a release: the two manifests and the installer they name.
inline constexpr std::string_view kPrimaryManifest = "/windows/latest.json";
inline constexpr std::string_view kMirrorManifest = "/windows/latest-mirror.json";
inline constexpr std::string_view kInstallerPath = "/download/teskal_0.1.3_x64-setup.exe";

class LocalUpdateHost {
 public:
  // Nothing when the host cannot be started; the reason goes to standard error.
  static std::unique_ptr<LocalUpdateHost> start();
  ~LocalUpdateHost();

  // https://localhost:PORT followed by `path` ("/windows/latest.json").
  std::string url(std::string_view path) const;
  // The test authority that signed the host's certificate (PEM).
  const std::string& ca_pem() const { return ca_pem_; }

  // Serves `bytes` at `path` from now on.
  bool put(std::string_view path, std::string_view bytes);
  bool remove(std::string_view path);
  // A scripted answer (see update_host.py: path, times, status, body, redirect, delay, drip, oversize, close).
  bool fault(std::string_view rule_json);
  bool clear_faults();
  // How many GET requests for `path` arrived so far, and the Accept and User-Agent of the last one.
  struct Seen {
    int count = 0;
    std::string accept;
    std::string user_agent;
  };
  Seen seen(std::string_view path);
  bool clear_requests();

 private:
  LocalUpdateHost() = default;
  std::optional<std::string> control(std::string_view method, std::string_view path, std::string_view body = {});
  std::string dir_;
  std::string ca_pem_;
  int https_ = 0, control_ = 0;
  std::unique_ptr<tools::Child> child_;
};

// One host per test program, started on first use and ended with the program; nothing when it cannot start.
LocalUpdateHost* test_update_host();

}  // namespace teskal::tools::update_host
