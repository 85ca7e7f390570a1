#pragma once
// The service's own string catalogue (embedded JSON), used for the localized display name and description.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/locale_tag.hpp"

namespace teskal::service::strings {

inline constexpr const auto& kLocales = teskal::kSupportedLocales;

class Catalog {
 public:
  // Builds the catalogue from a document; a malformed document or locale entry gives empty entries.
  static Catalog parse(std::string_view document);
  // The embedded catalogue.
  static Catalog load();
  // The text for locale and key, else the English text, else the key itself.
  std::string text(std::string_view locale, std::string_view key) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> entries_;
};

// One of the ten supported locale names for a language tag (pt-PT, zh_TW, en-US), or none (the programs' common
// mapping, teskal::normalize_locale).
std::optional<std::string> normalize_locale(std::string_view tag);

// The embedded document.
std::string_view embedded_document();

}  // namespace teskal::service::strings
