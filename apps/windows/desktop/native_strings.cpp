/*
 * Holds the translation catalogue and the locale and region rules. The catalogue is built once
 * from embedded JSON documents, one text map per supported locale. Translation falls back from the
 * locale to en and then to the key. A language tag is normalised to a supported locale by an exact
 * match or by its primary subtag, and a region comes from the registry's geo value or the first
 * preferred language.
 */
#include "apps/windows/desktop/native_strings.hpp"

#include "apps/windows/desktop/preferred_languages.hpp"
#include "common/json.hpp"
#include "common/utf.hpp"

namespace teskal::ui::desktop {

namespace {

// The Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends; bytes that are not valid UTF-8 are never space.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = utf::decode_utf8(s, begin);
    if (!d.ok || !is_unicode_space(d.cp)) break;
    begin += d.len;
  }
  // `end` moves past every non-space character, so spaces after the last one are dropped; for
  // example " fr " gives begin 1 and end 3, which is "fr".
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto d = utf::decode_utf8(s, i);
    i += d.len;
    if (!d.ok || !is_unicode_space(d.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

// Splits on both '-' and '_' and keeps empty parts, so "zh__TW" gives zh, an empty part and TW,
// and an empty tag gives one empty part.
std::vector<std::string_view> split_subtags(std::string_view tag) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      parts.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

// Only the first document for each locale is read; if it is not a JSON object the locale stays
// empty, and non-string values are skipped. Every supported locale gets an entry, even one with no
// document.
Catalogue Catalogue::from_documents(std::span<const TranslationDocument> documents) {
  Catalogue c;
  for (auto locale : kSupportedLocales) {
    auto& texts = c.texts_[std::string(locale)];
    for (const auto& doc : documents) {
      if (doc.locale != locale) continue;
      auto parsed = json::parse(doc.text);
      if (!parsed || !parsed->root().is_object()) break;
      for (auto [key, value] : parsed->root())
        if (value.is_string()) texts.insert_or_assign(std::string(key), std::string(value.as_string()));
      break;
    }
  }
  return c;
}

// Built on first use; a function-local static is initialised once.
const Catalogue& Catalogue::embedded() {
  static const Catalogue catalogue = from_documents(embedded_translation_documents());
  return catalogue;
}

const std::string* Catalogue::find(std::string_view locale, std::string_view key) const {
  auto l = texts_.find(locale);
  if (l == texts_.end()) return nullptr;
  auto k = l->second.find(key);
  return k == l->second.end() ? nullptr : &k->second;
}

// Falls back to en and then to the key itself, so a missing text shows its key rather than
// nothing.
std::string Catalogue::translate(std::string_view locale, std::string_view key) const {
  if (const auto* t = find(locale, key)) return *t;
  if (const auto* t = find("en", key)) return *t;
  return std::string(key);
}

std::string translate(std::string_view locale, std::string_view key) {
  return Catalogue::embedded().translate(locale, key);
}

std::optional<std::string_view> normalize_locale(std::string_view raw) {
  auto tag = trim_unicode(raw);
  if (tag.empty()) return std::nullopt;
  // An exact match that ignores ASCII case returns the catalogue's own spelling, so "FR" gives fr.
  for (auto l : kSupportedLocales)
    if (equal_ignoring_ascii_case(l, tag)) return l;
  auto parts = split_subtags(tag);
  std::string primary;
  for (char c : parts[0]) primary += lower(c);
  std::optional<std::string> script, region;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto p = parts[i];
    // The first two-letter or three-digit subtag is taken as the region and the first four-letter
    // one as the script; later ones are ignored.
    if (!region && ((p.size() == 2 && all_of(p, is_alpha)) || (p.size() == 3 && all_of(p, is_digit)))) {
      region.emplace();
      for (char c : p) *region += upper(c);
    } else if (!script && p.size() == 4 && all_of(p, is_alpha)) {
      script.emplace();
      for (char c : p) *script += lower(c);
    }
  }
  // For Chinese an explicit script decides, then HK, MO or TW give zh-Hant, and anything else
  // gives zh-Hans; zh-TW gives zh-Hant and a bare zh gives zh-Hans.
  if (primary == "zh") {
    if (script == "hant") return "zh-Hant";
    if (script == "hans") return "zh-Hans";
    if (region == "HK" || region == "MO" || region == "TW") return "zh-Hant";
    return "zh-Hans";
  }
  if (primary == "pt") return "pt-BR";
  // Otherwise the primary subtag matches only a supported locale that has no region, so fr-FR
  // gives fr.
  for (auto l : kSupportedLocales)
    if (l == primary && l.find('-') == std::string_view::npos) return l;
  return std::nullopt;
}

std::optional<std::string_view> match_supported_locale(std::string_view value) {
  for (auto l : kSupportedLocales)
    if (l == value) return l;
  return std::nullopt;
}

std::optional<std::string> is_region_code(std::string_view text) {
  auto t = trim_unicode(text);
  if (t.size() != 2 || !all_of(t, is_alpha)) return std::nullopt;
  return std::string{upper(t[0]), upper(t[1])};
}

std::optional<std::string> detect_region(const std::optional<RegistryValue>& geo_name,
                                         std::span<const std::string> preferred_languages) {
  // Only registry string types are read, as little-endian UTF-16 units.
  if (geo_name && (geo_name->type == kRegSz || geo_name->type == kRegExpandSz || geo_name->type == kRegMultiSz)) {
    std::u16string units;
    const auto& b = geo_name->bytes;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
    std::string text;
    // Invalid UTF-16 and an odd trailing byte become replacement characters, so such a value can
    // never pass the two-letter test.
    for (std::size_t i = 0; i < units.size();) {
      auto d = utf::decode_utf16(units, i);
      utf::append_utf8(text, d.ok ? d.cp : utf::kReplacement);
      i += d.len;
    }
    if (b.size() % 2) utf::append_utf8(text, utf::kReplacement);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (geo_name->type == kRegMultiSz)
      for (auto& c : text)
        if (c == '\0') c = '\n';
    if (auto region = is_region_code(text)) return region;
  }
  // Falls back to the first subtag after the primary, in the first preferred language, that is two
  // letters, so en-GB gives GB.
  if (preferred_languages.empty()) return std::nullopt;
  auto parts = split_subtags(preferred_languages.front());
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (auto region = is_region_code(parts[i])) return region;
  return std::nullopt;
}

std::optional<std::string> detect_region() {
  // The Geo value lives in the user's own registry hive, which the platform stand-in does not model; the
  // preferred languages decide here.
  auto languages = preferred_ui_languages();
  return detect_region(std::nullopt, languages);
}

}  // namespace teskal::ui::desktop
