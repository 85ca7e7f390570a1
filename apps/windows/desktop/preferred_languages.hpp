#pragma once
// The user's preferred UI languages, in the user's order, as language names such as "fr-FR" (what Windows
// lists for the user). On this machine they come from the locale environment: the entries of LANGUAGE, then
// the first of LC_ALL, LC_MESSAGES and LANG that is set.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teskal::ui::desktop {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// "pt_BR.UTF-8" gives "pt-BR"; "C", "POSIX" and their variants ("C.UTF-8") give none.
std::optional<std::string> language_name_from_locale(std::string_view posix_locale);

std::vector<std::string> preferred_ui_languages(const EnvLookup& env);
std::vector<std::string> preferred_ui_languages();

// The first language that maps to a supported locale, else "en".
std::string_view initial_ui_locale(std::span<const std::string> preferred_languages);

}  // namespace teskal::ui::desktop
