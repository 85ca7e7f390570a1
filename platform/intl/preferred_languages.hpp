#pragma once
// The user's preferred UI languages, in the user's order, as language names such as "fr-FR" (what
// GetUserPreferredUILanguages lists on Windows). On this machine they come from the locale environment: the
// entries of LANGUAGE, then the first of LC_ALL, LC_MESSAGES and LANG that is set ("pt_BR.UTF-8" reads as
// "pt-BR"; "C" and "POSIX" name no language).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teskal::platform {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> language_name_from_locale(std::string_view posix_locale);
std::vector<std::string> user_preferred_ui_languages(const EnvLookup& env);
std::vector<std::string> user_preferred_ui_languages();

}  // namespace teskal::platform
