#pragma once
// Starting programs the way the system starts netsh.exe and ipconfig.exe: no shell, an argument vector,
// output captured.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::platform {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string output;  // standard output and standard error, interleaved
};

struct RunOptions {
  std::optional<std::chrono::milliseconds> timeout;  // killed (SIGKILL) when it runs longer
  std::vector<std::string> extra_env;                // "NAME=value" added to the inherited environment
  std::size_t max_output = 1 << 20;                  // output beyond this is discarded
};

// Runs `argv[0]` (an absolute path, or a name looked up in PATH) with `argv` and waits for it. An error only
// when it could not be started (or timed out).
Result<ProcessResult, Error> run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts `executable` with `argv` (argv[0] included) and exactly the environment `env` ("NAME=value"), with
// the caller's standard handles and working directory, and does not wait for it (CreateProcessW with an
// environment block). Gives the new process id.
Result<int, Error> start_process(const std::filesystem::path& executable, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env);

// The absolute path of the running program (what GetModuleFileNameW(NULL) gives), or nothing.
std::optional<std::filesystem::path> current_executable();

}  // namespace teskal::platform
