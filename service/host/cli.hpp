#pragma once
// The service program's command line: run, console, install, uninstall, recover-firewall.

#include <functional>

#include "service/win/lifecycle/lifecycle.hpp"

namespace teskal::service::cli {

inline constexpr std::string_view kUsage = "usage: teskal-service [run|console|install|uninstall|recover-firewall]";

struct Commands {
  RunFn run;                                      // the service body
  std::function<Result<void, Error>()> recover;  // recover-firewall
};

int main(int argc, char** argv, const Commands& commands);

}  // namespace teskal::service::cli
