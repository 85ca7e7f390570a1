/*
 * Links the updater to the desktop program. Two blocking commands run a check or an install and
 * turn the result into a CallOutcome, rejecting with the failure's code. A successful install asks
 * the shell to exit with 0. A detached thread runs the periodic check loop and emits an event for
 * each version found.
 */
#include "apps/windows/updates/update_commands.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/base/process.hpp"

namespace teskal::ui::desktop {

Result<void, Error> start_installer(const std::filesystem::path& file, const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  // The installer receives a copy of this process's environment. start_process does not wait for
  // it to finish.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto pid = platform::start_process(file, argv, env);
  if (!pid) return err(pid.error());
  return ok_v;
}

shell::CallOutcome run_update_check(const UpdaterSetup& setup) {
  auto found = check_for_update(setup.config, setup.io);
  if (!found) return shell::CallOutcome::rejected(found.error().code);
  if (!*found) return shell::CallOutcome::resolved("null");
  return shell::CallOutcome::resolved(update_info_json(**found));
}

shell::CallOutcome run_update_install(DesktopApp& app, const UpdaterSetup& setup) {
  auto installed = install_update(setup.config, setup.io, setup.program_args);
  if (!installed) return shell::CallOutcome::rejected(installed.error().code);
  // The exit is requested only after install_update has started the installer.
  app.shell.exit(0);
  return shell::CallOutcome::resolved("null");
}

void add_update_commands(DesktopApp& app, std::shared_ptr<const UpdaterSetup> setup) {
  app.blocking_commands["update_check"] = [setup](const std::vector<ArgValue>&) { return run_update_check(*setup); };
  // The command captures app by reference, so app must outlive the registered commands.
  app.blocking_commands["update_install"] = [&app, setup](const std::vector<ArgValue>&) {
    return run_update_install(app, *setup);
  };
}

void start_update_thread(DesktopApp& app, std::shared_ptr<const UpdaterSetup> setup) {
  auto body = [&app, setup] {
    update_check_loop(
        [&] {
          auto found = check_for_update(setup->config, setup->io);
          return found && *found ? std::optional<std::string>(**found) : std::nullopt;
        },
        [&](const std::string& version) { (void)app.shell.emit(kUpdateEvent, update_info_json(version)); },
        [](std::chrono::seconds s) {
          std::this_thread::sleep_for(s);
          return true;
        });
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // If the update thread cannot be created, the program aborts.
    std::abort();
  }
}

}  // namespace teskal::ui::desktop
