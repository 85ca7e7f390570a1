#pragma once
// The ten interface languages both programs are translated into, and the mapping of a language tag (of the
// system or of the web front end) to one of them.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace teskal {

inline constexpr std::array<std::string_view, 10> kSupportedLocales = {"en", "zh-Hans", "zh-Hant", "es", "pt-BR",
                                                                      "ru", "ar",      "hi",      "ja", "fr"};

// One of the supported locales for a tag ("fr-CA", "zh_TW", "pt", " en-US "), in its own spelling: white space
// (Unicode) trimmed, an exact name matched ignoring ASCII case, else by primary language (Chinese by script,
// then by region HK, MO or TW; Portuguese always pt-BR). None for anything else.
std::optional<std::string_view> normalize_locale(std::string_view tag);

// The supported locale whose name equals `value` exactly (case-sensitive, no trimming).
std::optional<std::string_view> match_supported_locale(std::string_view value);

// The subtags of a tag, split at every "-" and "_" (empty subtags kept).
std::vector<std::string_view> split_language_tag(std::string_view tag);

}  // namespace teskal
