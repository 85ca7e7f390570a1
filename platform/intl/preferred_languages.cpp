#include "platform/intl/preferred_languages.hpp"

#include <cstdlib>

namespace teskal::platform {

std::optional<std::string> language_name_from_locale(std::string_view posix_locale) {
  auto name = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string out(name);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

std::vector<std::string> user_preferred_ui_languages(const EnvLookup& env) {
  std::vector<std::string> out;
  if (auto list = env("LANGUAGE"); list && !list->empty()) {
    std::string_view s(*list);
    while (true) {
      auto colon = s.find(':');
      if (auto name = language_name_from_locale(s.substr(0, colon))) out.push_back(std::move(*name));
      if (colon == std::string_view::npos) break;
      s.remove_prefix(colon + 1);
    }
  }
  for (auto var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(var);
    if (!value || value->empty()) continue;
    if (auto name = language_name_from_locale(*value)) out.push_back(std::move(*name));
    break;
  }
  return out;
}

std::vector<std::string> user_preferred_ui_languages() {
  return user_preferred_ui_languages([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace teskal::platform
