/*
 * Reads the command line: arguments not starting with "-" are skipped, the three test options are
 * accepted only in a test build, and any other option ends the scan with a one-line usage error.
 */
#include "apps/windows/program/program_arguments.hpp"

namespace teskal::ui::desktop {

namespace {

constexpr std::string_view kShippedUsage = "usage: teskal_ui (the program takes no options)";
constexpr std::string_view kTestUsage =
    "usage: teskal_ui_test [--automation] [--fail-context] [--exit-after-first-paint] | --probe METHOD [PARAMS-JSON]";

}  // namespace

Result<ProgramArguments, std::string> read_program_arguments(std::span<const std::string_view> args, bool test_build) {
  ProgramArguments out;
  for (auto a : args) {
    if (!a.starts_with("-")) continue;
    if (test_build && a == "--automation") {
      out.automation = true;
    } else if (test_build && a == "--fail-context") {
      out.fail_context = true;
    } else if (test_build && a == "--exit-after-first-paint") {
      out.exit_after_first_paint = true;
    } else {
      // Only the option's first characters are shown: the line stays one line whatever was passed.
      std::string shown;
      // At most 40 characters are kept, each control or non-ASCII byte shown as '?': "--x\nforged"
      // becomes "--x?forged".
      for (char c : a.substr(0, 40)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
      return err(std::string(test_build ? kTestUsage : kShippedUsage) + "; unknown option " + shown);
    }
  }
  return out;
}

}  // namespace teskal::ui::desktop
