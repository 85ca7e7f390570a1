#include "service/host/strings.hpp"

#include <cctype>
#include <vector>

#include "common/json.hpp"

namespace teskal::service::strings {

Catalog Catalog::parse(std::string_view document) {
  Catalog c;
  auto doc = json::parse(document);
  for (auto locale : kLocales) {
    auto& entry = c.entries_[std::string(locale)];
    if (!doc || !doc->root().is_object()) continue;
    auto m = doc->root().find(locale);
    if (!m || !m->is_object()) continue;
    std::map<std::string, std::string, std::less<>> texts;
    bool all_text = true;
    for (auto [k, v] : *m) {
      if (!v.is_string()) {
        all_text = false;
        break;
      }
      texts[std::string(k)] = std::string(v.as_string());
    }
    if (all_text) entry = std::move(texts);
  }
  return c;
}

Catalog Catalog::load() { return parse(embedded_document()); }

std::string Catalog::text(std::string_view locale, std::string_view key) const {
  for (auto l : {locale, std::string_view("en")}) {
    if (auto e = entries_.find(l); e != entries_.end())
      if (auto t = e->second.find(key); t != e->second.end()) return t->second;
  }
  return std::string(key);
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
bool all_of(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}
}  // namespace

std::optional<std::string> normalize_locale(std::string_view tag) {
  auto b = tag.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  tag = tag.substr(b, tag.find_last_not_of(" \t\r\n\f\v") - b + 1);
  for (auto l : kLocales)
    if (lower(l) == lower(tag)) return std::string(l);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      parts.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string primary = lower(parts[0]);
  std::optional<std::string> script, region;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto p = parts[i];
    if (!script && p.size() == 4 && all_of(p, std::isalpha)) {
      script = lower(p);
    } else if (!region && ((p.size() == 2 && all_of(p, std::isalpha)) || (p.size() == 3 && all_of(p, std::isdigit)))) {
      std::string r(p);
      for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      region = r;
    }
  }
  if (primary == "zh") {
    if (script == "hant") return "zh-Hant";
    if (script == "hans") return "zh-Hans";
    if (region == "HK" || region == "MO" || region == "TW") return "zh-Hant";
    return "zh-Hans";
  }
  if (primary == "pt") return "pt-BR";
  for (auto l : {"en", "es", "ru", "ar", "hi", "ja", "fr"})
    if (primary == l) return std::string(l);
  return std::nullopt;
}

}  // namespace teskal::service::strings
