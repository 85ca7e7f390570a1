#include "transport/masque/response_head.hpp"

namespace teskal::transport::masque {

void ResponseHead::begin_section() {
  bytes_ = 0;
  pending_.reset();
}

bool ResponseHead::field(std::string_view name, std::string_view value) {
  const std::size_t size = name.size() + value.size() + 32;
  if (size > max_ - bytes_) return false;
  bytes_ += size;
  if (name != ":status") return true;
  if (pending_ || value.size() != 3) return false;
  unsigned s = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    s = s * 10 + static_cast<unsigned>(c - '0');
  }
  pending_ = s;
  return true;
}

bool ResponseHead::end_section() {
  const auto status = pending_;
  begin_section();
  if (final_) return true;
  if (!status) return false;
  if (*status >= 200) final_ = status;
  return true;
}

}  // namespace teskal::transport::masque
