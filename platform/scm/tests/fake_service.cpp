// A service program for the manager's tests: `scm_fake_service <mode>`.
//   run    report running, stop on the stop control, report stopped with exit code 0
//   crash  report running, then end the process without reporting stopped
//   fail   report running, then stopped with exit code 1 (a failed body, not a crash)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/scm/scm.hpp"

using namespace teskal::platform::scm;
using teskal::platform::DWORD;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "run";
  auto r = start_ctrl_dispatcher("FakeService", [&](std::vector<std::string>) {
    std::atomic<bool> stop{false};
    auto h = register_ctrl_handler("FakeService", [&](DWORD control, DWORD) -> DWORD {
      switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_PRESHUTDOWN:
          stop = true;
          return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
      }
    });
    if (!h) return;
    ServiceStatus running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING,
                          SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN, 0, 0, 0, 10000};
    (void)set_service_status(*h, running);
    if (mode == "crash") {
      if (const char* root = std::getenv("TESKAL_PLATFORM_ROOT")) {
        std::FILE* f = std::fopen((std::string(root) + "/starts").c_str(), "a");
        if (f) {
          std::fputs("started\n", f);
          std::fclose(f);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(3);
    }
    if (mode != "fail")
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ServiceStatus stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, mode == "fail" ? 1u : 0u, 0, 0, 10000};
    (void)set_service_status(*h, stopped);
  });
  if (!r) {
    std::printf("dispatcher error %u\n", r.error());
    return 1;
  }
  return 0;
}
