#pragma once
// The entry of teskal_ui: the environment check, then the shell assembly (single-instance guard,
// notifications, URL opener; the initial UI locale and shared state; the hooks and the command handler; the
// application context, built on a thread of its own with an 8 MiB stack), then the event loop.
//
// The program takes no options of its own: one on its command line is a usage error (program_arguments.hpp).
// A test build (compiled with TESKAL_UI_AUTOMATION) knows three: "--automation" lets WebKitWebDriver drive
// the window (and lets its inspector variables through the environment check), "--fail-context" makes the
// context fail inside its thread, and "--exit-after-first-paint" ends the program once its page has first
// painted (the start-up benchmark); and, before all else, "--probe" (main.cpp).

#include <string_view>

namespace teskal::ui::desktop {

inline constexpr std::string_view kStartFailurePrefix = "TESKAL UI failed to start: ";
inline constexpr std::string_view kContextFailureLine = "TESKAL: the generated application context failed during creation";
inline constexpr int kContextFailureExit = 101;
inline constexpr std::string_view kTrayNotShownPrefix = "TESKAL: the tray is not shown: ";

// Gives the exit code for every way the program ends before its event loop; once the loop has run, the
// process ends from inside with the loop's code.
int run_desktop_program(int argc, char** argv);

}  // namespace teskal::ui::desktop
