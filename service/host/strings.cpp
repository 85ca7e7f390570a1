#include "service/host/strings.hpp"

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

std::optional<std::string> normalize_locale(std::string_view tag) {
  auto locale = teskal::normalize_locale(tag);
  if (!locale) return std::nullopt;
  return std::string(*locale);
}

}  // namespace teskal::service::strings
