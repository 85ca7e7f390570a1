#include <gtest/gtest.h>

#include "apps/windows/commands/account_commands.hpp"
#include "apps/windows/commands/commands.hpp"
#include "apps/windows/program/testing/recording_shell.hpp"

namespace teskal::ui::desktop {
namespace {

TEST(AccountCommands, EveryTaskCommandHasItsBodyButTheUpdater) {
  testing::RecordingShell shell;
  UiState state("en");
  rt::Runtime runtime(0);
  DesktopApp app{shell, state, runtime, nullptr};
  add_account_commands(app, make_account_context(app, {}, "com.example.test"));
  std::vector<std::string_view> without;
  for (const auto& c : command_table()) {
    bool connection = c.name == "connect" || c.name == "set_kill_switch" || c.name == "status" || c.name == "disconnect";
    if (c.runs == Runs::Task && !connection && !app.blocking_commands.count(c.name)) without.push_back(c.name);
  }
  EXPECT_EQ(without, (std::vector<std::string_view>{"update_check", "update_install"}));
  EXPECT_EQ(app.blocking_commands.size(), 15u);
}

}  // namespace
}  // namespace teskal::ui::desktop
