#pragma once
// The program's own texts outside the web view (tray menu, tooltip, notifications), looked up in the same
// translation documents the web front end uses; the mapping of language tags to the ten supported locales;
// and the user's two-letter region.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/program/translation_documents.hpp"
#include "common/locale_tag.hpp"

namespace teskal::ui::desktop {

// Locale -> key -> text, from the string-valued members of each document.
class Catalogue {
 public:
  // A document that does not parse, or is not an object, leaves its locale without texts.
  static Catalogue from_documents(std::span<const TranslationDocument> documents);
  // The catalogue of the documents compiled into the program, built on first use and shared read-only.
  static const Catalogue& embedded();

  // The text in `locale`, else in "en", else the key itself. An empty text is returned as it is.
  std::string translate(std::string_view locale, std::string_view key) const;
  // The text in exactly that locale, or none.
  const std::string* find(std::string_view locale, std::string_view key) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> texts_;
};

// translate() on the embedded catalogue.
std::string translate(std::string_view locale, std::string_view key);

// The locales and the mapping of language tags are the two programs' common ones (common/locale_tag.hpp).
using teskal::kSupportedLocales;
using teskal::match_supported_locale;
using teskal::normalize_locale;

// The first of the user's preferred languages that maps to a supported locale, else "en".
std::string_view initial_ui_locale(std::span<const std::string> preferred_languages);
// The text trimmed and upper-cased when it is then exactly two ASCII letters.
std::optional<std::string> is_region_code(std::string_view text);

// A registry value as read: its type and its bytes (UTF-16LE for the string types).
struct RegistryValue {
  std::uint32_t type = 0;
  std::string bytes;
};
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegMultiSz = 7;

// The user's region: the Geo value "Name" when it is a region code, else the first region subtag of the
// first preferred UI language.
std::optional<std::string> detect_region(const std::optional<RegistryValue>& geo_name,
                                         std::span<const std::string> preferred_languages);
// The same from the user's settings on this machine.
std::optional<std::string> detect_region();

}  // namespace teskal::ui::desktop
