#pragma once
// The first thing the program does: make sure the web view cannot be redirected or opened for debugging
// through environment variables. When such variables are set, the program starts itself once more without
// them (marked, so the copy never relaunches again) and ends; a marked copy that still sees them refuses.
//
// The names are the seven override variables of the original web-view runtime plus, as the same threat on
// this toolkit, WebKitGTK's variables that open its inspector, turn off or loosen its sandbox, or make it
// load other code into its processes.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::ui::desktop {

inline constexpr std::string_view kEnvMarker = "TESKAL_UI_ENV_SANITIZED";
inline constexpr std::string_view kRefusalText = "TESKAL: refusing to start with WebView2 override variables set";

inline constexpr std::string_view kWebView2Overrides[] = {
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_USER_DATA_FOLDER",
    "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",   "WEBVIEW2_CHANNEL_SEARCH_KIND",       "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
    "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER",
};
// WebKitGTK's inspector variables: WebKitWebDriver sets the first to drive a window, so a test build that
// allows automation lets these two through.
inline constexpr std::string_view kWebKitInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};
inline constexpr std::string_view kWebKitProcessVariables[] = {
    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX",
    "WEBKIT_INJECTED_BUNDLE_PATH",              "WEBKIT_EXEC_PATH",
    "WEB_PROCESS_CMD_PREFIX",                   "NETWORK_PROCESS_CMD_PREFIX",
    "GPU_PROCESS_CMD_PREFIX",
};

struct EnvironmentPolicy {
  bool allow_inspector = false;  // test builds started for automation only
};

// The names of the environment's entries ("NAME=value") that are override variables, each in the upper-case
// form of the table, in the order of the environment.
std::vector<std::string> override_list(std::span<const std::string> environment, EnvironmentPolicy policy = {});
// Whether the marker is present (any value, even empty).
bool has_marker(std::span<const std::string> environment);
// The environment of the relaunched copy: every entry whose name is in `overrides` (compared ignoring case)
// removed, and the marker set to "1".
std::vector<std::string> relaunch_environment(std::span<const std::string> environment,
                                              std::span<const std::string> overrides);

enum class EnvironmentVerdict { Run, Refuse, Relaunch };
EnvironmentVerdict judge_environment(std::span<const std::string> environment, EnvironmentPolicy policy = {});

// The process's environment block.
std::vector<std::string> current_environment();

// The whole check, as the program's first step: nothing when the program may go on; otherwise the exit code
// (0: the copy was started; 1: refused, with the refusal line on standard error, or the copy could not be
// started).
std::optional<int> check_environment(int argc, char** argv, EnvironmentPolicy policy = {});

}  // namespace teskal::ui::desktop
