#pragma once
// What the command line may ask of the program. The shipped program takes no options: an argument that
// begins with "-" is a usage error, so nothing on its command line can make it act without its window.
// Plain arguments are passed on untouched (to a relaunched copy, to the running instance, to an installer).
// A test build knows three options of its own.

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace teskal::ui::desktop {

struct ProgramArguments {
  bool automation = false;              // WebKitWebDriver may drive the window
  bool fail_context = false;            // the context fails inside its thread
  bool exit_after_first_paint = false;  // the program ends once its page has first painted
};

// The exit code of a usage error.
inline constexpr int kUsageExit = 2;

// The arguments after the program's path. A usage error gives the one line to print.
Result<ProgramArguments, std::string> read_program_arguments(std::span<const std::string_view> args, bool test_build);

}  // namespace teskal::ui::desktop
