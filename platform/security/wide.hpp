#pragma once
// UTF-16 text, as the wide (W) Windows calls take it.

#include <optional>
#include <string>
#include <string_view>

namespace teskal::platform {

// UTF-8 to UTF-16; invalid UTF-8 sequences become U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view utf16);
// Up to the first NUL (a null pointer is the empty string).
inline std::u16string_view wide_view(const char16_t* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

}  // namespace teskal::platform
