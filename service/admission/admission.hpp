#pragma once
// Whether a pipe client may drive the service: the desktop program of the user at the console, started from
// its install directory and signed by the expected publisher. Pure: the facts come from the identification.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace teskal::service::admission {

// The facts gathered about one pipe client.
struct ClientIdentity {
  std::uint32_t pid = 0;
  std::uint32_t token_session = 0;
  std::optional<std::uint32_t> process_session;
  std::optional<std::uint32_t> console_session;
  std::string image;                  // full path of the executable
  std::optional<std::string> signer;  // subject of the signing certificate, when trusted
  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// Reasons to refuse a client, in the order they are checked.
enum class Rejection : std::uint8_t {
  NotConsoleSession = 0,
  SessionMismatch = 1,
  OutsideInstallDir = 2,
  NoTrustedSignature = 3,
  UnexpectedPublisher = 4,
};
std::string_view display(Rejection r);

// What admission reads of the service configuration.
struct AdmissionConfig {
  std::string trusted_publisher;  // the expected signer subject
  std::string ui_install_dir;     // absolute
  bool dev_allow_unsigned = false;
};

// Admitted, or the first rejection.
Result<void, Rejection> decide(const ClientIdentity& identity, const AdmissionConfig& config);

// Whether `image` lies below `dir` (never `dir` itself), comparing path components without regard to case
// under the platform's path rules; an image path with a ".." component is never inside.
bool is_inside(std::string_view image, std::string_view dir);

// Whether two certificate subjects are the same: their elements equal in order, byte for byte, whatever the
// separators ("," or ";") and the white space around them. An empty expected subject matches nothing.
bool same_subject(std::string_view signer, std::string_view expected);

// Unicode lower case (full mapping), invalid UTF-8 replaced by U+FFFD.
std::string to_lower_full(std::string_view utf8);

}  // namespace teskal::service::admission
