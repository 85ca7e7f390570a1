// teskal_ui: the desktop program of the signed-in user.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "apps/windows/program/desktop_program.hpp"
#ifdef TESKAL_UI_AUTOMATION
#include "apps/windows/probe/service_probe.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TESKAL_UI_AUTOMATION
  // The test build's pipe client for tests and the demo. The shipped program has none: the service admits it
  // so that only a user's actions in its window drive the service.
  if (argc >= 2 && std::string_view(argv[1]) == "--probe") return teskal::ui::probe::run_service_probe(argc - 2, argv + 2);
#endif
  int code = teskal::ui::desktop::run_desktop_program(argc, argv);
  // Ends without unwinding: nothing the program started is waited for.
  std::fflush(nullptr);
  ::_exit(code);
}
