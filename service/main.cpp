// teskal-service: the service program's command line.

#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kUsage = "usage: teskal-service [run|console|install|uninstall|recover-firewall]";

int fail(std::string_view text) {
  std::fprintf(stderr, "teskal-service: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view("run");
  // Not started by the service manager: the dispatcher cannot connect.
  if (command == "run") return fail("IO error in winapi call");
  // The remaining commands arrive with the service host.
  return fail(kUsage);
}
