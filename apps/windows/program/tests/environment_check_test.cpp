/*
 * Tests the environment check: which variables count as overrides, the verdict on an environment,
 * and the environment a relaunch gets.
 */
#include <gtest/gtest.h>

#include "apps/windows/program/environment_check.hpp"

namespace teskal::ui::desktop {
namespace {

using Env = std::vector<std::string>;

TEST(EnvironmentCheck, OverrideListComparesNamesIgnoringCaseOnly) {
  struct Case {
    Env env;
    std::vector<std::string> overrides;
  } cases[] = {
      {{"PATH=/usr/bin", "HOME=/root"}, {}},
      {{"webview2_user_data_folder=C:\\x"}, {"WEBVIEW2_USER_DATA_FOLDER"}},
      {{"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER="}, {"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER"}},
      {{"A=1", "WEBVIEW2_CHANNEL_SEARCH_KIND=1", "B=WEBVIEW2_USER_DATA_FOLDER", "WebView2_Pipe_For_Script_Debugger=x"},
       {"WEBVIEW2_CHANNEL_SEARCH_KIND", "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"}},
      {{"WEBVIEW2_USER_DATA_FOLDERX=1", "XWEBVIEW2_USER_DATA_FOLDER=1", "WEBVIEW2_USER_DATA_FOLDER "}, {}},
      {{"WEBKIT_INSPECTOR_SERVER=127.0.0.1:1234", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
        "WEBKIT_INJECTED_BUNDLE_PATH=/tmp", "WEBKIT_FORCE_SANDBOX=1", "webkit_inspector_http_server=x"},
       {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_INJECTED_BUNDLE_PATH",
        "WEBKIT_INSPECTOR_HTTP_SERVER"}},
  };
  // Names match whole and ignoring case, and are reported upper-cased in the order found. A value
  // such as "B=WEBVIEW2_USER_DATA_FOLDER" never counts and an empty value does. A name with a
  // trailing space or extra letters does not count.
  for (const auto& c : cases) EXPECT_EQ(override_list(c.env), c.overrides);
  // A test build started for automation lets the driver's inspector variables through, nothing else.
  Env driver = {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:1", "WEB_PROCESS_CMD_PREFIX=gdb"};
  EXPECT_EQ(override_list(driver, {.allow_inspector = true}), std::vector<std::string>{"WEB_PROCESS_CMD_PREFIX"});
}

TEST(EnvironmentCheck, VerdictAndTheRelaunchedEnvironment) {
  struct Case {
    Env env;
    EnvironmentVerdict verdict;
  } cases[] = {
      {{"PATH=/bin"}, EnvironmentVerdict::Run},
      {{"PATH=/bin", "TESKAL_UI_ENV_SANITIZED=1"}, EnvironmentVerdict::Run},
      {{"WEBVIEW2_USER_DATA_FOLDER=x"}, EnvironmentVerdict::Relaunch},
      {{"WEBVIEW2_USER_DATA_FOLDER=x", "TESKAL_UI_ENV_SANITIZED="}, EnvironmentVerdict::Refuse},
      {{"TESKAL_UI_ENV_SANITIZED=anything", "webview2_user_data_folder="}, EnvironmentVerdict::Refuse},
  };
  // No overrides runs whatever the marker says; overrides without the marker relaunch; overrides
  // with the marker, even an empty one, are refused rather than relaunched again.
  for (const auto& c : cases) EXPECT_EQ(judge_environment(c.env), c.verdict);

  Env env = {"PATH=/bin", "WEBVIEW2_USER_DATA_FOLDER=a", "LANG=C", "webview2_user_data_folder=b",
             "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--x", "EMPTY="};
  auto overrides = override_list(env);
  // Both spellings of the override are dropped, the rest keeps its order including "EMPTY=", and
  // the marker is appended with the value 1.
  EXPECT_EQ(relaunch_environment(env, overrides), (Env{"PATH=/bin", "LANG=C", "EMPTY=", "TESKAL_UI_ENV_SANITIZED=1"}));
  // The relaunched environment is judged again and must run, so a relaunch cannot loop.
  EXPECT_EQ(judge_environment(relaunch_environment(env, overrides)), EnvironmentVerdict::Run);
}

}  // namespace
}  // namespace teskal::ui::desktop
