/*
 * Tests that the shipped program refuses every option while passing plain arguments, that a test
 * build accepts exactly its three option names, and that the usage error stays a single short
 * line.
 */
#include "apps/windows/program/program_arguments.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace teskal::ui::desktop {
namespace {

TEST(ProgramArguments, TheShippedProgramTakesNoOptions) {
  struct Case {
    std::vector<std::string_view> args;
    bool test_build;
    bool accepted;
  } cases[] = {
      {{}, false, true},
      // Plain arguments are handed on (relaunch, second start), never read.
      {{"a", "b c", "x"}, false, true},
      {{"--probe", "status"}, false, false},
      {{"a", "--probe"}, false, false},
      {{"-p"}, false, false},
      {{"--automation"}, false, false},
      {{"--fail-context"}, false, false},
      {{"--automation", "--exit-after-first-paint", "x"}, true, true},
      {{"--probe", "status"}, true, false},  // only as the first argument, before the program starts
      {{"--automatio"}, true, false},
  };
  for (const auto& c : cases) {
    auto r = read_program_arguments(c.args, c.test_build);
    // A failing case is named by its first argument and its kind of build.
    EXPECT_EQ(r.ok(), c.accepted) << (c.args.empty() ? "(none)" : c.args[0]) << " test build " << c.test_build;
    if (!r) {
      // The usage line names the program of the build in question, so the two builds give
      // different prefixes.
      EXPECT_TRUE(r.error().starts_with(c.test_build ? "usage: teskal_ui_test " : "usage: teskal_ui ")) << r.error();
      EXPECT_EQ(r.error().find('\n'), std::string::npos);
    }
  }
  auto flags = read_program_arguments(std::vector<std::string_view>{"--fail-context"}, true);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->fail_context);
  EXPECT_FALSE(flags->automation);
}

TEST(ProgramArguments, TheUsageLineStaysOneLine) {
  // A newline, a carriage return and an escape sequence, followed by 200 letters: the error must
  // hold none of the control bytes and be cut short enough to stay under 120 characters.
  std::string hostile = "--x\nforged line\r\x1b[2J" + std::string(200, 'y');
  auto r = read_program_arguments(std::vector<std::string_view>{hostile}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find_first_of("\r\n\x1b"), std::string::npos) << r.error();
  EXPECT_LT(r.error().size(), 120u);
}

}  // namespace
}  // namespace teskal::ui::desktop
