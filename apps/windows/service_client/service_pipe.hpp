#pragma once
// The desktop program's only way to the service: one client connection to the service's pipe, handed out
// only when the process serving the pipe is the one the service manager reports running as the service.
// Nothing is written to a pipe before that check, so a process that squats on the pipe name never hears
// from this program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "apps/windows/service_client/io_error.hpp"
#include "common/result.hpp"

namespace teskal::platform {
class PipeClient;
}

namespace teskal::ui::service_client {

inline constexpr std::u16string_view kServicePipeName = u"\\\\.\\pipe\\TESKALRPC";
inline constexpr std::string_view kServiceName = "TESKALService";
// While every instance is busy: this many opens, a pause between them and after the last.
inline constexpr int kMaxPipeOpens = 20;
inline constexpr std::chrono::milliseconds kPipeBusyPause{50};
inline constexpr std::string_view kPipeBusy = "pipe busy";

// Why the server's identity was refused; the name is the message of the permission-denied error.
enum class ServerIdentityError : std::uint8_t { ServiceNotRunning, WrongProcess };
std::string_view display(ServerIdentityError e);

// What the service manager said of the service: its current state and process id, or nothing when the
// manager or the service could not be opened or queried.
struct ServiceManagerAnswer {
  std::uint32_t current_state = 0;
  std::uint32_t process_id = 0;
};

// The decision on the pipe server's process id. Only a running service whose non-zero process id is the
// server's passes; every doubt (no answer, another state, an unknown state, process id 0) is a refusal.
Result<void, ServerIdentityError> check_server_identity(std::uint32_t pipe_server_pid,
                                                        const std::optional<ServiceManagerAnswer>& service);

// An open, identity-checked connection to the service, exclusively owned; closed with the object.
class ServicePipe {
 public:
  ServicePipe();
  explicit ServicePipe(platform::PipeClient pipe);
  ServicePipe(ServicePipe&&) noexcept;
  ServicePipe& operator=(ServicePipe&&) noexcept;
  ~ServicePipe();

  // Bytes that are there, at most out.size(); 0 once the service has closed its end.
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out);
  // The same, failing with TimedOut when nothing arrived within `limit`.
  Result<std::size_t, IoError> read_within(std::span<std::uint8_t> out, std::chrono::milliseconds limit);
  // Every byte, or an error.
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  void close();
  explicit operator bool() const;

 private:
  std::unique_ptr<platform::PipeClient> pipe_;
};

// Where a blocking step of the client waits; tests pass a recording clock.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Opens the pipe (waiting out busy instances) and checks the server's identity. Errors: TimedOut "pipe
// busy"; PermissionDenied "ServiceNotRunning" or "WrongProcess"; Other with the system's error for any other
// failed open or process-id query. Blocking; `sleep` is where it waits (tests count the waits).
Result<ServicePipe, IoError> connect_service_pipe(const Sleep& sleep);
Result<ServicePipe, IoError> connect_service_pipe();

}  // namespace teskal::ui::service_client
