/*
 * Loads texts per locale from JSON translation documents and looks them up with a fallback to
 * English, then to the key itself. It also picks the first supported UI locale from the preferred
 * languages and finds a two-letter region. Catalogue::embedded builds its table once, and the free
 * translate() reads only that table. detect_region decodes a registry value's UTF-16LE bytes
 * before testing it, then falls back to the first preferred language.
 */
#include "apps/windows/program/native_strings.hpp"

#include "platform/intl/preferred_languages.hpp"
#include "common/json.hpp"
#include "common/utf.hpp"

namespace teskal::ui::desktop {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Catalogue Catalogue::from_documents(std::span<const TranslationDocument> documents) {
  Catalogue c;
  // Every supported locale gets an entry, possibly empty; documents for any other locale are never
  // read.
  for (auto locale : kSupportedLocales) {
    auto& texts = c.texts_[std::string(locale)];
    for (const auto& doc : documents) {
      if (doc.locale != locale) continue;
      auto parsed = json::parse(doc.text);
      // Only the first document of a locale is read; a failed parse does not go on to try a later
      // one.
      if (!parsed || !parsed->root().is_object()) break;
      // Non-string members, such as "$meta" or numbers, are skipped and so translate to their own
      // key.
      for (auto [key, value] : parsed->root())
        if (value.is_string()) texts.insert_or_assign(std::string(key), std::string(value.as_string()));
      break;
    }
  }
  return c;
}

const Catalogue& Catalogue::embedded() {
  // Built on the first call under thread-safe static initialisation, then shared read-only.
  static const Catalogue catalogue = from_documents(embedded_translation_documents());
  return catalogue;
}

const std::string* Catalogue::find(std::string_view locale, std::string_view key) const {
  auto l = texts_.find(locale);
  if (l == texts_.end()) return nullptr;
  auto k = l->second.find(key);
  return k == l->second.end() ? nullptr : &k->second;
}

std::string Catalogue::translate(std::string_view locale, std::string_view key) const {
  if (const auto* t = find(locale, key)) return *t;
  if (const auto* t = find("en", key)) return *t;
  return std::string(key);
}

std::string translate(std::string_view locale, std::string_view key) {
  return Catalogue::embedded().translate(locale, key);
}

std::string_view initial_ui_locale(std::span<const std::string> preferred_languages) {
  for (const auto& l : preferred_languages)
    if (auto locale = normalize_locale(l)) return *locale;
  return "en";
}

std::optional<std::string> is_region_code(std::string_view text) {
  auto t = utf::trim_white_space(text);
  if (t.size() != 2 || !is_alpha(t[0]) || !is_alpha(t[1])) return std::nullopt;
  return std::string{upper(t[0]), upper(t[1])};
}

std::optional<std::string> detect_region(const std::optional<RegistryValue>& geo_name,
                                         std::span<const std::string> preferred_languages) {
  if (geo_name && (geo_name->type == kRegSz || geo_name->type == kRegExpandSz || geo_name->type == kRegMultiSz)) {
    std::u16string units;
    const auto& b = geo_name->bytes;
    // Bytes are paired little-endian, low byte first: the bytes "f\0r\0" give u"fr".
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
    std::string text;
    for (std::size_t i = 0; i < units.size();) {
      // A lone surrogate decodes as not ok and becomes U+FFFD, so the value can no longer pass as
      // two letters.
      auto d = utf::decode_utf16(units, i);
      utf::append_utf8(text, d.ok ? d.cp : utf::kReplacement);
      i += d.len;
    }
    // An odd last byte cannot form a unit and adds a replacement character, so the value cannot
    // pass as a region.
    if (b.size() % 2) utf::append_utf8(text, utf::kReplacement);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // Inner NULs become newlines, so "AT\0DE" turns into "AT\nDE", five bytes, and is rejected.
    if (geo_name->type == kRegMultiSz)
      for (auto& c : text)
        if (c == '\0') c = '\n';
    if (auto region = is_region_code(text)) return region;
  }
  if (preferred_languages.empty()) return std::nullopt;
  auto parts = split_language_tag(preferred_languages.front());
  // Index 0 is the language; "zh-Hant-TW" skips "Hant" because it has four letters and returns
  // "TW".
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (auto region = is_region_code(parts[i])) return region;
  return std::nullopt;
}

std::optional<std::string> detect_region() {
  // The Geo value lives in the user's own registry hive, which the platform stand-in does not model; the
  // preferred languages decide here.
  auto languages = platform::user_preferred_ui_languages();
  return detect_region(std::nullopt, languages);
}

}  // namespace teskal::ui::desktop
