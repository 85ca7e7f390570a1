#pragma once
// UTF-8 and UTF-16 code points, one at a time. Decoding is strict (no overlong forms, surrogates or values past
// U+10FFFF); each caller decides what an invalid unit becomes.

#include <cstddef>
#include <string>
#include <string_view>

namespace teskal::utf {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp = kReplacement;
  std::size_t len = 1;  // units taken; 1 when not valid
  bool ok = false;
};

// The code point starting at s[i] (i < s.size()).
Decoded decode_utf8(std::string_view s, std::size_t i);
Decoded decode_utf16(std::u16string_view s, std::size_t i);
// Whether every code point of `s` decodes.
bool is_valid_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t cp);
void append_utf16(std::u16string& out, char32_t cp);

// Unicode's White_Space property.
bool is_white_space(char32_t cp);
// Without leading and trailing White_Space characters; trimming stops at bytes that are not valid UTF-8.
std::string_view trim_white_space(std::string_view s);
// Whether any character is White_Space (bytes that are not valid UTF-8 are not).
bool has_white_space(std::string_view s);

}  // namespace teskal::utf
