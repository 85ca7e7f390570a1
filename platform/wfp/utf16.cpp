#include "platform/wfp/utf16.hpp"

#include "common/utf.hpp"

namespace teskal::platform::wfp_utf16 {

std::optional<std::string> to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::decode_utf16(s, i);
    if (!d.ok) return std::nullopt;
    utf::append_utf8(out, d.cp);
    i += d.len;
  }
  return out;
}

std::optional<std::u16string> from_utf8(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::decode_utf8(s, i);
    if (!d.ok) return std::nullopt;
    utf::append_utf16(out, d.cp);
    i += d.len;
  }
  return out;
}

}  // namespace teskal::platform::wfp_utf16
