// teskal_ui: the desktop program of the signed-in user.

#include <cstdio>
#include <string_view>

#include "apps/windows/probe/service_probe.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--probe") return teskal::ui::probe::run_service_probe(argc - 2, argv + 2);
  std::fputs("TESKAL UI failed to start: this build has no window\n", stderr);
  return 1;
}
