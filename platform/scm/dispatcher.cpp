// The service program's side: the dispatcher connection to the manager.

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/base/platform.hpp"
#include "platform/scm/scm.hpp"
#include "platform/scm/wire.hpp"

namespace teskal::platform::scm {
namespace {

struct Dispatcher {
  std::mutex mu;
  std::condition_variable cv;
  std::string service;
  wire::LineSocket* sock = nullptr;
  HandlerEx handler;
  bool stopped_reported = false;
};

Dispatcher* g_dispatcher = nullptr;
std::mutex g_mu;

}  // namespace

Result<void, DWORD> start_ctrl_dispatcher(const std::string& service_name,
                                          std::function<void(std::vector<std::string>)> service_main) {
  if (auto f = faults::take("StartServiceCtrlDispatcherW")) return err(*f);
  const char* svc = std::getenv("TESKAL_SCM_SERVICE");
  const char* token = std::getenv("TESKAL_SCM_TOKEN");
  if (!svc || !token || service_name != svc) return err(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  auto sock = wire::LineSocket::connect(socket_path());
  if (!sock) return err(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  json::Writer w;
  w.begin_object().member("op", "dispatch").member("name", service_name).member("token", std::string(token)).end_object();
  if (!sock->send_line(w.str())) return err(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  auto hello = sock->read_line(10000);
  if (!hello || hello->find("\"ok\"") == std::string::npos) return err(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // The token has done its job; children of the service must not inherit it.
  ::unsetenv("TESKAL_SCM_TOKEN");

  Dispatcher d;
  d.service = service_name;
  d.sock = &*sock;
  {
    std::lock_guard lock(g_mu);
    g_dispatcher = &d;
  }
  std::thread main_thread([&] { service_main({service_name}); });

  // Controls arrive here, on the dispatcher's thread, as on Windows.
  for (;;) {
    {
      std::lock_guard lock(d.mu);
      if (d.stopped_reported) break;
    }
    auto line = sock->read_line(200);
    if (!line) {
      // A timeout only means: look again whether the service has stopped.
      if (sock->eof()) break;  // the manager went away
      continue;
    }
    auto doc = json::parse(*line);
    if (!doc || !doc->root().is_object()) continue;
    auto c = doc->root().find("control");
    if (!c || c->kind() != json::Kind::Uint) continue;
    HandlerEx h;
    {
      std::unique_lock lock(d.mu);
      h = d.handler;
    }
    DWORD result = h ? h(static_cast<DWORD>(c->as_uint()), 0) : ERROR_CALL_NOT_IMPLEMENTED;
    json::Writer r;
    r.begin_object().member("result", result).end_object();
    std::lock_guard lock(d.mu);
    sock->send_line(r.str());
  }
  main_thread.join();
  {
    std::lock_guard lock(g_mu);
    g_dispatcher = nullptr;
  }
  return ok_v;
}

Result<StatusHandle, DWORD> register_ctrl_handler(const std::string& service_name, HandlerEx handler) {
  if (auto f = faults::take("RegisterServiceCtrlHandlerExW")) return err(*f);
  std::lock_guard lock(g_mu);
  if (!g_dispatcher || g_dispatcher->service != service_name) return err(ERROR_SERVICE_DOES_NOT_EXIST);
  std::lock_guard dl(g_dispatcher->mu);
  g_dispatcher->handler = std::move(handler);
  return StatusHandle{service_name};
}

Result<void, DWORD> set_service_status(const StatusHandle& handle, const ServiceStatus& status) {
  if (auto f = faults::take("SetServiceStatus")) return err(*f);
  std::lock_guard lock(g_mu);
  if (!g_dispatcher || g_dispatcher->service != handle.service) return err(ERROR_INVALID_HANDLE);
  std::lock_guard dl(g_dispatcher->mu);
  if (!g_dispatcher->sock->send_line("{\"status\":" + wire::status_json(status) + "}")) return err(ERROR_INVALID_HANDLE);
  if (status.current_state == SERVICE_STOPPED) g_dispatcher->stopped_reported = true;
  return ok_v;
}

}  // namespace teskal::platform::scm
