#pragma once
// The updater in the running program: the installer started as a process of its own, the commands
// update_check and update_install, and the update thread that checks 30 s after it starts and then every six
// hours.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/windows/program/desktop_app.hpp"
#include "apps/windows/updates/update_fetch.hpp"

namespace teskal::ui::desktop {

// Everything one use of the updater is built from.
struct UpdaterSetup {
  UpdateConfig config;
  UpdaterIo io;
  // The program's own arguments, handed on to the installer.
  std::vector<std::string> program_args;
};

// Starts the installer as a process of its own with the program's environment; does not wait for it.
Result<void, Error> start_installer(const std::filesystem::path& file, const std::vector<std::string>& argv);

// update_check: null, {"version": ...}, or the rejection "update_unavailable".
shell::CallOutcome run_update_check(const UpdaterSetup& setup);
// update_install: "update_none" or "update_failed"; once the installer has started the program ends with
// code 0 (the page is answered null, which it may never see).
shell::CallOutcome run_update_install(DesktopApp& app, const UpdaterSetup& setup);

// Registers both commands' bodies.
void add_update_commands(DesktopApp& app, std::shared_ptr<const UpdaterSetup> setup);
// Starts the update thread, never joined; a thread that cannot be started ends the process.
void start_update_thread(DesktopApp& app, std::shared_ptr<const UpdaterSetup> setup);

}  // namespace teskal::ui::desktop
