#pragma once
// The response to the CONNECT-IP request as its header sections arrive, for both MASQUE transports: interim
// (1xx) sections are skipped, every section before the final one must carry exactly one three-digit
// ":status", and a section may not grow past a size limit (counted as HTTP/3 counts it: name, value and
// 32 bytes per field). Sections after the final one (trailers) change nothing.

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace teskal::transport::masque {

class ResponseHead {
 public:
  explicit ResponseHead(std::size_t max_section = std::numeric_limits<std::size_t>::max()) : max_(max_section) {}

  void begin_section();
  // False when the field makes the response malformed or its section too large.
  bool field(std::string_view name, std::string_view value);
  // False when a section before the final one had no status.
  bool end_section();

  std::optional<unsigned> final_status() const { return final_; }

 private:
  std::size_t max_;
  std::size_t bytes_ = 0;
  std::optional<unsigned> pending_;
  std::optional<unsigned> final_;
};

}  // namespace teskal::transport::masque
