#pragma once
// Fixed identifiers of the service and their text form.

#include <cstdint>
#include <string>

namespace teskal::service::ids {

// A 128-bit identifier, most significant half first.
struct Id128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend bool operator==(const Id128&, const Id128&) = default;
};

// The name-resolution policy rule.
inline constexpr Id128 kNrptRule{0x1fe774498c2e48d4ull, 0xbbf720869749c1b0ull};

// 32 lower-case hexadecimal digits split 8-4-4-4-12, without braces.
std::string guid_text(const Id128& id);

}  // namespace teskal::service::ids
