// teskal_ui: the desktop program of the signed-in user.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "apps/windows/program/desktop_program.hpp"
#include "apps/windows/probe/service_probe.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--probe") return teskal::ui::probe::run_service_probe(argc - 2, argv + 2);
  int code = teskal::ui::desktop::run_desktop_program(argc, argv);
  // Ends without unwinding: nothing the program started is waited for.
  std::fflush(nullptr);
  ::_exit(code);
}
