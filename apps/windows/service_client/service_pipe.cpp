/*
 * Opens the service's named pipe and keeps it only when the process serving it is the one the
 * service manager reports running under kServiceName. connect_service_pipe retries a busy pipe
 * with pauses. It then reads the pipe server's process id, asks the manager, and compares the two
 * with check_server_identity. ServicePipe wraps the opened client and maps its failures to
 * IoError, reporting a read deadline as TimedOut.
 */
#include "apps/windows/service_client/service_pipe.hpp"

#include <string>
#include <thread>

#include "platform/pipe/named_pipe.hpp"
#include "platform/scm/scm.hpp"

namespace teskal::ui::service_client {

namespace scm = platform::scm;
using platform::DWORD;

std::string_view display(ServerIdentityError e) {
  return e == ServerIdentityError::WrongProcess ? "WrongProcess" : "ServiceNotRunning";
}

Result<void, ServerIdentityError> check_server_identity(std::uint32_t pipe_server_pid,
                                                        const std::optional<ServiceManagerAnswer>& service) {
  // A missing answer, any state other than running, or a zero process id all count as not running.
  if (!service || service->current_state != scm::SERVICE_RUNNING || service->process_id == 0)
    return err(ServerIdentityError::ServiceNotRunning);
  if (service->process_id != pipe_server_pid) return err(ServerIdentityError::WrongProcess);
  return ok_v;
}

namespace {

constexpr DWORD kClientAccess = 0x0012008B;  // FILE_GENERIC_READ | FILE_WRITE_DATA
constexpr DWORD kShareAll = 7;
// Identification level: the server can learn who the client is but cannot impersonate it.
constexpr DWORD kIdentifyOnly = platform::SECURITY_SQOS_PRESENT | platform::SECURITY_IDENTIFICATION;

// The manager's answer for the service; any failure on the way is no answer, so the check fails closed.
std::optional<ServiceManagerAnswer> ask_service_manager() {
  auto manager = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  auto service = scm::open_service(*manager, std::string(kServiceName), scm::SERVICE_QUERY_STATUS);
  if (!service) return std::nullopt;
  auto q = scm::query_status(*service);
  if (!q) return std::nullopt;
  auto state = q->status.current_state;
  // A state outside the manager's seven known values is treated as no answer.
  if (state < 1 || state > 7) return std::nullopt;  // outside SERVICE_STOPPED..SERVICE_PAUSED
  // The process id is kept only for a running service; the 0 given otherwise fails the identity
  // check.
  return ServiceManagerAnswer{state, state == scm::SERVICE_RUNNING ? q->process_id : 0};
}

}  // namespace

ServicePipe::ServicePipe() = default;
ServicePipe::ServicePipe(platform::PipeClient pipe) : pipe_(std::make_unique<platform::PipeClient>(std::move(pipe))) {}
ServicePipe::ServicePipe(ServicePipe&&) noexcept = default;
ServicePipe& ServicePipe::operator=(ServicePipe&&) noexcept = default;
ServicePipe::~ServicePipe() = default;

ServicePipe::operator bool() const { return pipe_ && *pipe_; }

void ServicePipe::close() { pipe_.reset(); }

Result<std::size_t, IoError> ServicePipe::read(std::span<std::uint8_t> out) {
  // A closed or moved-from pipe reports ERROR_INVALID_HANDLE as if the system had given it.
  if (!pipe_) return err(IoError::system("ReadFile", platform::ERROR_INVALID_HANDLE));
  auto n = pipe_->read(out);
  if (!n) return err(IoError::system("ReadFile", n.error()));
  return *n;
}

Result<std::size_t, IoError> ServicePipe::read_within(std::span<std::uint8_t> out, std::chrono::milliseconds limit) {
  if (!pipe_) return err(IoError::system("ReadFile", platform::ERROR_INVALID_HANDLE));
  auto n = pipe_->read_within(out, limit);
  // A timed-out read becomes kind TimedOut, which rpc_call reports as service unavailable.
  if (!n && n.error() == platform::ERROR_SEM_TIMEOUT)
    return err(IoError{IoErrorKind::TimedOut, n.error(), "ReadFile timed out"});
  if (!n) return err(IoError::system("ReadFile", n.error()));
  return *n;
}

Result<void, IoError> ServicePipe::write_all(std::span<const std::uint8_t> bytes) {
  if (!pipe_) return err(IoError::system("WriteFile", platform::ERROR_INVALID_HANDLE));
  if (auto w = pipe_->write_all(bytes); !w) return err(IoError::system("WriteFile", w.error()));
  return ok_v;
}

Result<ServicePipe, IoError> connect_service_pipe(const Sleep& sleep) {
  std::optional<platform::PipeClient> pipe;
  for (int opens = 1;; ++opens) {
    auto r = platform::CreateFileW(kServicePipeName, kClientAccess, kShareAll, platform::OPEN_EXISTING, kIdentifyOnly);
    if (r) {
      pipe.emplace(std::move(*r));
      break;
    }
    // Any error other than a busy pipe fails at once with kind Other.
    if (r.error() != platform::ERROR_PIPE_BUSY) return err(IoError::system("CreateFileW", r.error()));
    // Each busy answer pauses before the next open; the last busy attempt also pauses before
    // failing as TimedOut with kPipeBusy.
    sleep(kPipeBusyPause);
    if (opens == kMaxPipeOpens) return err(IoError{IoErrorKind::TimedOut, r.error(), std::string(kPipeBusy)});
  }
  auto server_pid = platform::GetNamedPipeServerProcessId(*pipe);
  if (!server_pid) return err(IoError::system("GetNamedPipeServerProcessId", server_pid.error()));
  // The check uses the process actually serving this pipe, so a pipe of the same name served by
  // another process is refused as PermissionDenied.
  if (auto checked = check_server_identity(*server_pid, ask_service_manager()); !checked)
    return err(IoError::of(IoErrorKind::PermissionDenied, display(checked.error())));
  return ServicePipe(std::move(*pipe));
}

Result<ServicePipe, IoError> connect_service_pipe() {
  // The default pause sleeps the calling thread; the other overload lets the pause be replaced.
  return connect_service_pipe([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace teskal::ui::service_client
