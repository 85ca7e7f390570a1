// service_client_fake_service DIR: a service program for the client's tests, started by the service
// manager stand-in. It reports the state named in DIR/state ("running", "start_pending", or "no_pipe":
// running without serving the pipe) and serves the service's pipe with a script read anew for each
// connection: DIR/mode ("reply", "reply_hold" or "silent") and the bytes of DIR/reply. What clients write
// is appended to DIR/received, and a line for each connection to DIR/connections.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/windows/service_client/tests/scripted_server.hpp"
#include "platform/scm/scm.hpp"

using namespace teskal;
using namespace teskal::platform::scm;
using teskal::platform::DWORD;
using teskal::ui::service_client::testing::Script;
using teskal::ui::service_client::testing::ScriptedPipeServer;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  auto r = start_ctrl_dispatcher("TESKALService", [&](std::vector<std::string>) {
    std::atomic<bool> stop{false};
    auto h = register_ctrl_handler("TESKALService", [&](DWORD control, DWORD) -> DWORD {
      if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PRESHUTDOWN) stop = true;
      return control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PRESHUTDOWN ||
                     control == SERVICE_CONTROL_INTERROGATE
                 ? NO_ERROR
                 : ERROR_CALL_NOT_IMPLEMENTED;
    });
    if (!h) return;
    std::mutex mu;
    auto state_text = slurp(dir + "/state");
    {
      std::optional<ScriptedPipeServer> server;
      if (!state_text.starts_with("no_pipe"))
        server.emplace(
          [&] {
            {
              std::lock_guard lock(mu);
              std::ofstream(dir + "/connections", std::ios::app) << "connection\n";
            }
            auto mode = slurp(dir + "/mode");
            Script s;
            s.mode = mode.starts_with("silent")       ? Script::Mode::Silent
                     : mode.starts_with("reply_hold") ? Script::Mode::ReplyAndHold
                                                      : Script::Mode::Reply;
            s.reply = slurp(dir + "/reply");
            return s;
          },
          [&](std::string_view bytes) {
            std::lock_guard lock(mu);
            std::ofstream(dir + "/received", std::ios::binary | std::ios::app) << bytes;
          });
      DWORD state = state_text.starts_with("start_pending") ? SERVICE_START_PENDING : SERVICE_RUNNING;
      (void)set_service_status(*h, ServiceStatus{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 10000});
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)set_service_status(*h, ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0});
  });
  if (!r) {
    std::fprintf(stderr, "dispatcher error %u\n", r.error());
    return 1;
  }
  return 0;
}
