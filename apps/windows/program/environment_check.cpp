/*
 * Decides from the process environment whether the program may start as it is, must relaunch
 * itself without the listed web-view variables, or must refuse. Names are compared in upper case,
 * so webkit_exec_path matches WEBKIT_EXEC_PATH. judge_environment and check_environment both rely
 * on override_list. relaunch_environment strips what it found and adds the marker, so the copy is
 * judged again as Run, or as Refuse if the variables are still there.
 */
#include "apps/windows/program/environment_check.hpp"

#include <cstdio>
#include <unistd.h>

#include "platform/base/process.hpp"

namespace teskal::ui::desktop {

namespace {

// The name is everything before the first '='; an entry without '=' is all name. Only ASCII
// letters are raised.
std::string upper_name(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

bool is_override(std::string_view upper, EnvironmentPolicy policy) {
  for (auto n : kWebView2Overrides)
    if (n == upper) return true;
  for (auto n : kWebKitProcessVariables)
    if (n == upper) return true;
  // The inspector pair counts only when the policy does not allow it.
  if (!policy.allow_inspector)
    for (auto n : kWebKitInspectorVariables)
      if (n == upper) return true;
  return false;
}

}  // namespace

std::vector<std::string> override_list(std::span<const std::string> environment, EnvironmentPolicy policy) {
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    auto name = upper_name(entry);
    if (is_override(name, policy)) out.push_back(std::move(name));
  }
  return out;
}

bool has_marker(std::span<const std::string> environment) {
  for (const auto& entry : environment)
    if (upper_name(entry) == kEnvMarker) return true;
  return false;
}

std::vector<std::string> relaunch_environment(std::span<const std::string> environment,
                                              std::span<const std::string> overrides) {
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    auto name = upper_name(entry);
    // Any existing marker is dropped as well, so the copy carries exactly one, set to 1; for
    // ["webkit_exec_path=/x", "HOME=/h"] the result is ["HOME=/h", "TESKAL_UI_ENV_SANITIZED=1"].
    bool drop = name == kEnvMarker;
    for (const auto& o : overrides) drop |= name == o;
    if (!drop) out.push_back(entry);
  }
  out.push_back(std::string(kEnvMarker) + "=1");
  return out;
}

EnvironmentVerdict judge_environment(std::span<const std::string> environment, EnvironmentPolicy policy) {
  // A marker with no overrides beside it still runs.
  if (override_list(environment, policy).empty()) return EnvironmentVerdict::Run;
  return has_marker(environment) ? EnvironmentVerdict::Refuse : EnvironmentVerdict::Relaunch;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<int> check_environment(int argc, char** argv, EnvironmentPolicy policy) {
  auto environment = current_environment();
  switch (judge_environment(environment, policy)) {
    case EnvironmentVerdict::Run:
      return std::nullopt;
    case EnvironmentVerdict::Refuse:
      std::fprintf(stderr, "%s\n", std::string(kRefusalText).c_str());
      return 1;
    case EnvironmentVerdict::Relaunch:
      break;
  }
  auto exe = platform::current_executable();
  if (!exe) return 1;
  // The copy gets the executable's path as its first argument in place of argv[0], followed by the
  // same arguments.
  std::vector<std::string> args{exe->string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto started = platform::start_process(*exe, args, relaunch_environment(environment, override_list(environment, policy)));
  return started ? 0 : 1;
}

}  // namespace teskal::ui::desktop
