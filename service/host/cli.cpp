#include "service/host/cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "service/host/logging.hpp"

namespace teskal::service::cli {
namespace {

int fail(std::string_view text) {
  std::string line = "teskal-service: " + std::string(text) + "\n";
  (void)!::write(2, line.data(), line.size());
  return 1;
}

int g_ctrl_c_pipe[2] = {-1, -1};

void on_ctrl_c(int) {
  char b = 1;
  (void)!::write(g_ctrl_c_pipe[1], &b, 1);
}

// Waits for the first Ctrl-C (or termination request), then sets the stop signal and ends. The handler
// resets itself, so a second Ctrl-C ends the process the default way.
void ctrl_c_watcher(std::shared_ptr<ShutdownSender> stop) {
  char b;
  while (::read(g_ctrl_c_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  stop->send(true);
}

Result<void, Error> console(const RunFn& run) {
  (void)logging::init_console();
  auto [tx, rx] = rt::watch<bool>(false);
  auto stop = std::make_shared<ShutdownSender>(std::move(tx));
  if (::pipe2(g_ctrl_c_pipe, O_CLOEXEC) == 0) {
    struct sigaction sa{};
    sa.sa_handler = on_ctrl_c;
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread(ctrl_c_watcher, stop).detach();
  } else {
    stop->send(true);  // no way to wait for Ctrl-C: start and stop at once
  }
  return run(std::move(rx));
}

}  // namespace

int main(int argc, char** argv, const Commands& commands) {
  std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view("run");
  Result<void, Error> r = ok_v;
  if (command == "run") {
    r = run_dispatcher(commands.run);
  } else if (command == "console") {
    r = console(commands.run);
  } else if (command == "install") {
    r = install(preferred_ui_languages());
  } else if (command == "uninstall") {
    r = uninstall();
  } else if (command == "recover-firewall") {
    r = commands.recover();
  } else {
    return fail(kUsage);
  }
  if (!r) return fail(r.error().message);
  return 0;
}

}  // namespace teskal::service::cli
