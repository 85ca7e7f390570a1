#pragma once
// UTF-8 and UTF-16 text, for the wide strings of the filtering-platform calls.

#include <optional>
#include <string>
#include <string_view>

namespace teskal::platform::wfp_utf16 {

// Nothing when the input is not well-formed (a lone surrogate, a bad UTF-8 sequence).
std::optional<std::string> to_utf8(std::u16string_view s);
std::optional<std::u16string> from_utf8(std::string_view s);

}  // namespace teskal::platform::wfp_utf16
