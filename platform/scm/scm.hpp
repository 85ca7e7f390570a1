#pragma once
// Stand-in for the Windows Service Control Manager. The manager is a supervisor process (teskal-scm serve) that
// keeps the service records under the platform root, starts service programs with their configured command
// line, delivers controls, records status reports and process ids, and restarts a service whose process ends
// without reporting stopped, as its failure actions say. Every call below talks to it over a Unix socket, as
// the Windows calls talk to services.exe; errors are Windows error numbers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/base/winerror.hpp"

namespace teskal::platform::scm {

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr DWORD SERVICE_CONTROL_STOP = 0x1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 0x2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x5;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0xF;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x1;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
inline constexpr DWORD SERVICE_START = 0x10;
inline constexpr DWORD SERVICE_STOP = 0x20;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr DWORD DELETE_ACCESS = 0x10000;

inline constexpr DWORD SC_ACTION_NONE = 0;
inline constexpr DWORD SC_ACTION_RESTART = 1;

inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

struct ServiceStatus {
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD current_state = SERVICE_STOPPED;
  DWORD controls_accepted = 0;
  DWORD win32_exit_code = 0;
  DWORD service_specific_exit_code = 0;
  DWORD check_point = 0;
  DWORD wait_hint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceStatusProcess {
  ServiceStatus status;
  DWORD process_id = 0;  // 0 while no process runs
};

struct FailureAction {
  DWORD type = SC_ACTION_NONE;
  DWORD delay_ms = 0;
};

struct CreateParams {
  std::string name;
  std::string display_name;
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::string binary_path;  // command line: the quoted program path and its arguments
  std::vector<std::string> dependencies;
};

// What the manager records of one service (QueryServiceConfig-like; tests read it).
struct ServiceRecord {
  CreateParams params;
  std::string description;
  DWORD reset_period_s = 0;
  std::vector<FailureAction> failure_actions;
  bool delete_pending = false;
};

class Handle {
 public:
  Handle() = default;
  Handle(std::string service, DWORD access) : service_(std::move(service)), access_(access) {}
  const std::string& service() const { return service_; }
  DWORD access() const { return access_; }

 private:
  std::string service_;  // empty for the manager handle
  DWORD access_ = 0;
};

// The socket of the manager (under the platform root).
std::string socket_path();

Result<Handle, DWORD> open_sc_manager(DWORD access);
Result<Handle, DWORD> create_service(const Handle& manager, const CreateParams& params, DWORD access);
Result<Handle, DWORD> open_service(const Handle& manager, const std::string& name, DWORD access);
Result<void, DWORD> change_description(const Handle& service, const std::string& description);
Result<void, DWORD> change_failure_actions(const Handle& service, DWORD reset_period_s,
                                           const std::vector<FailureAction>& actions);
Result<ServiceStatusProcess, DWORD> query_status(const Handle& service);
Result<ServiceRecord, DWORD> query_config(const Handle& service);
Result<ServiceStatus, DWORD> control_service(const Handle& service, DWORD control);
Result<void, DWORD> start_service(const Handle& service);
Result<void, DWORD> delete_service(const Handle& service);

// ---- The service program's side ----

// Runs `service_main` on a thread of its own once connected to the manager, delivers controls to the
// registered handler on the calling thread, and returns when the service has reported stopped (or the
// manager went away). Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the program was not started by
// the manager.
Result<void, DWORD> start_ctrl_dispatcher(const std::string& service_name,
                                          std::function<void(std::vector<std::string>)> service_main);

using HandlerEx = std::function<DWORD(DWORD control, DWORD event_type)>;
struct StatusHandle {
  std::string service;
};
Result<StatusHandle, DWORD> register_ctrl_handler(const std::string& service_name, HandlerEx handler);
Result<void, DWORD> set_service_status(const StatusHandle& handle, const ServiceStatus& status);

}  // namespace teskal::platform::scm
