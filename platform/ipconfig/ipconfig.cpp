// ipconfig.exe as the service uses it: /flushdns empties the resolver cache of the IP Helper model.

#include <cstdio>
#include <string_view>

#include "platform/iphlp/iphlp.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "/flushdns") {
    std::fputs("Error: unrecognized or incomplete command line.\n", stdout);
    return 1;
  }
  std::fputs("\nWindows IP Configuration\n\n", stdout);
  if (teskal::platform::iphlp::flush_dns_cache() != teskal::platform::ERROR_SUCCESS) {
    std::fputs("Could not flush the DNS Resolver Cache: Function failed during execution.\n", stdout);
    return 1;
  }
  std::fputs("Successfully flushed the DNS Resolver Cache.\n", stdout);
  return 0;
}
