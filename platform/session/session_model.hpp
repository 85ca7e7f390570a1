#pragma once
// Windows sessions and process queries on this machine.
//
// Sessions come from the console-session model, a root-only file under the platform root
// ("session/sessions.json"): which session is attached to the console, which users are logged on in which
// session, and single processes placed in another session than their user's. A process of a user that no
// session lists belongs to no session: every query about it fails, so callers refuse it. Root's processes
// run in session 0 (services) unless the model lists uid 0 in a session.
//
// Process handles pin the process by a pidfd and its start time, so a handle never silently refers to a
// later process that reused the id.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "platform/base/winerror.hpp"

namespace teskal::platform {

inline constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

struct SessionModel {
  struct Logon {
    DWORD session = 0;
    std::vector<uid_t> uids;
  };
  struct Placement {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;  // as process_start_time() gives it; a reused pid does not match
    DWORD session = 0;
  };
  std::optional<DWORD> console_session;
  std::vector<Logon> logons;
  std::vector<Placement> processes;
};

namespace session_model {
// Replaces the model (root only; written atomically, mode 0600).
Result<void, Error> write(const SessionModel& model);
// The model; a missing file is an empty model. A file that is not root's alone, or that cannot be read, is
// an error.
Result<SessionModel, Error> read();
// The logon session of a user's token, or ERROR_NO_SUCH_LOGON_SESSION.
Result<DWORD, DWORD> session_of_user(const SessionModel& model, uid_t uid);
}  // namespace session_model

// Start time of a process (clock ticks after boot), nothing when it does not exist.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
// Real user id of a process.
std::optional<uid_t> process_real_uid(std::uint32_t pid);

// WTSGetActiveConsoleSessionId: kNoConsoleSession when none is attached or the model cannot be read.
DWORD WTSGetActiveConsoleSessionId();
// ProcessIdToSessionId.
Result<DWORD, DWORD> ProcessIdToSessionId(DWORD pid);

inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(int pidfd, std::uint32_t pid, std::uint64_t start_time)
      : fd_(pidfd), pid_(pid), start_time_(start_time) {}
  ProcessHandle(ProcessHandle&& o) noexcept : fd_(o.fd_), pid_(o.pid_), start_time_(o.start_time_) { o.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() { close(); }

  // CloseHandle.
  void close();
  std::uint32_t pid() const { return pid_; }
  std::uint64_t start_time() const { return start_time_; }
  // The process still runs and is the one the handle was opened on.
  bool same_process() const;
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::uint32_t pid_ = 0;
  std::uint64_t start_time_ = 0;
};

// OpenProcess: ERROR_INVALID_PARAMETER when no such process runs.
Result<ProcessHandle, DWORD> OpenProcess(DWORD desired_access, bool inherit_handle, DWORD pid);
// QueryFullProcessImageNameW (flags 0: the full path). ERROR_INSUFFICIENT_BUFFER when the path needs more
// than `size` units with its terminator; ERROR_ACCESS_DENIED when the image file is gone or replaced, or the
// process ended, since the path would then name some other file.
Result<std::string, DWORD> QueryFullProcessImageNameW(const ProcessHandle& process, DWORD flags, DWORD size);

}  // namespace teskal::platform
