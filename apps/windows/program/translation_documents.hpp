#pragma once
// The translation documents of the web front end (web/src/locales/<tag>.json), compiled into the program at
// build time; the native texts come from the same documents as the page's.

#include <span>
#include <string_view>

namespace teskal::ui::desktop {

struct TranslationDocument {
  std::string_view locale;  // one of the ten supported names
  std::string_view text;    // the document as stored (UTF-8 JSON)
};

// The documents that existed when the program was built, in the order of the supported locales.
std::span<const TranslationDocument> embedded_translation_documents();

}  // namespace teskal::ui::desktop
