#include "common/locale_tag.hpp"

#include <string>
#include <vector>

#include "common/utf.hpp"

namespace teskal {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::vector<std::string_view> split_language_tag(std::string_view tag) {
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

std::optional<std::string_view> normalize_locale(std::string_view raw) {
  auto tag = utf::trim_white_space(raw);
  if (tag.empty()) return std::nullopt;
  for (auto l : kSupportedLocales)
    if (equal_ignoring_ascii_case(l, tag)) return l;
  auto parts = split_language_tag(tag);
  std::string primary;
  for (char c : parts[0]) primary += lower(c);
  std::optional<std::string> script, region;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto p = parts[i];
    if (!region && ((p.size() == 2 && all_of(p, is_alpha)) || (p.size() == 3 && all_of(p, is_digit)))) {
      region.emplace();
      for (char c : p) *region += upper(c);
    } else if (!script && p.size() == 4 && all_of(p, is_alpha)) {
      script.emplace();
      for (char c : p) *script += lower(c);
    }
  }
  if (primary == "zh") {
    if (script == "hant") return "zh-Hant";
    if (script == "hans") return "zh-Hans";
    if (region == "HK" || region == "MO" || region == "TW") return "zh-Hant";
    return "zh-Hans";
  }
  if (primary == "pt") return "pt-BR";
  for (auto l : kSupportedLocales)
    if (l == primary && l.find('-') == std::string_view::npos) return l;
  return std::nullopt;
}

std::optional<std::string_view> match_supported_locale(std::string_view value) {
  for (auto l : kSupportedLocales)
    if (l == value) return l;
  return std::nullopt;
}

}  // namespace teskal
