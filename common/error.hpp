#pragma once
// A general error carrying its display text (an I/O failure, a failed Windows call: "Name failed: 5").

#include <ostream>
#include <string>
#include <string_view>

namespace teskal {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  explicit Error(std::string_view m) : message(m) {}
  explicit Error(const char* m) : message(m) {}
  // "Name failed: code" — how a failed Windows call reads.
  static Error call_failed(std::string_view name, long long code) {
    return Error(std::string(name) + " failed: " + std::to_string(code));
  }
  const std::string& display() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

}  // namespace teskal
