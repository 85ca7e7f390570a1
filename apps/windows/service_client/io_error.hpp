#pragma once
// How the service client reports a failed open, read or write: a kind callers branch on and the display
// text that may reach the web front end.

#include <cstdint>
#include <string>
#include <string_view>

namespace teskal::ui::service_client {

enum class IoErrorKind : std::uint8_t {
  PermissionDenied,  // the server's identity was refused, or the service refused this program
  TimedOut,          // the pipe stayed busy, or the service did not answer in time
  InvalidData,       // a line from the service could not be read as a message
  Other,             // the system's own error
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::uint32_t code = 0;  // the system's error number; 0 for the client's own errors
  std::string message;

  // A failed system call: "Name failed: code".
  static IoError system(std::string_view call, std::uint32_t code);
  static IoError of(IoErrorKind kind, std::string_view message) { return IoError{kind, 0, std::string(message)}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace teskal::ui::service_client
