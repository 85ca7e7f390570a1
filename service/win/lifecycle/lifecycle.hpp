#pragma once
// The Windows service life cycle: dispatcher, service main, control handler, install and uninstall.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/rt/watch.hpp"

namespace teskal::service {

inline constexpr std::string_view kServiceName = "TESKALService";
inline constexpr std::string_view kVersion = "0.1.0";

// The stop signal: false until the service is told to stop, then true once.
using ShutdownSender = rt::WatchSender<bool>;
using ShutdownReceiver = rt::WatchReceiver<bool>;

// The service body: blocks until the service has stopped.
using RunFn = std::function<Result<void, Error>(ShutdownReceiver)>;

// The directory of the running executable.
Result<std::filesystem::path, Error> executable_dir();
std::filesystem::path executable_path();

// Applies "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)": full access for the system and administrators only.
Result<void, Error> protect_dir(const std::filesystem::path& dir);

// Answers a control code the way the service does; sets the signal for stop, shutdown and pre-shutdown.
std::uint32_t handle_control(std::uint32_t control, ShutdownSender& stop);

// Registers the service main with the service manager and blocks until the service has stopped.
// Its errors read "IO error in winapi call".
Result<void, Error> run_dispatcher(RunFn run);

Result<void, Error> install(const std::vector<std::string>& preferred_languages);
Result<void, Error> uninstall();

// The installing user's preferred UI languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as the system reads them).
std::vector<std::string> preferred_ui_languages();

}  // namespace teskal::service
