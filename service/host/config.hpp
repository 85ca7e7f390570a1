#pragma once
// The service's configuration: "service.json" beside the executable, read once per run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace teskal::service {

// The subject of the maker's code-signing certificate, in the form the signature check renders it.
inline constexpr std::string_view kDefaultTrustedPublisher = "CN=TESKAL VPN AG, O=TESKAL VPN AG, L=Basel, S=Basel, C=CH";

struct ServiceConfig {
  std::string trusted_publisher{kDefaultTrustedPublisher};
  std::optional<std::filesystem::path> ui_install_dir;  // always set after load()
  std::filesystem::path wintun_dll = "wintun.dll";     // absolute after load()
  std::string adapter_name = "TESKAL";
  std::vector<std::string> directory_trust_keys;
  bool dev_allow_unsigned = false;

  static ServiceConfig defaults() { return {}; }
};

struct ConfigError {
  enum class Kind { Io, Parse, NoPublisher };
  Kind kind;
  std::string path;
  std::string detail;
  // "reading {path}: {e}", "parsing {path}: {e}", or the no-publisher text.
  std::string display() const;
};

// Loads dir/service.json; a missing file gives the defaults. Paths come back absolute.
Result<ServiceConfig, ConfigError> load_config(const std::filesystem::path& dir);

}  // namespace teskal::service
