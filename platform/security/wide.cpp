#include "platform/security/wide.hpp"

#include "common/utf.hpp"

namespace teskal::platform {

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::decode_utf8(s, i);
    utf::append_utf16(out, d.cp);
    i += d.len;
  }
  return out;
}

std::string to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::decode_utf16(s, i);
    utf::append_utf8(out, d.cp);
    i += d.len;
  }
  return out;
}

}  // namespace teskal::platform
