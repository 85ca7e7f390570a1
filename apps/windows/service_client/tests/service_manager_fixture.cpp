/*
 * Gives each test process a private platform root and a running service manager. SetUp (root only)
 * creates the root under the temp directory, points the environment and the platform layer at it,
 * writes the session model, spawns the manager and waits until it accepts connections. Tests then
 * register and start a service, usually the fake service, which they steer and read through files
 * in fake_dir_: set_script writes mode and reply, and received and connections read results back.
 * fake_dir_ is set by start_fake_service, so those helpers rely on it. TearDown stops the service,
 * ends and reaps the manager and removes the root.
 */
#include "apps/windows/service_client/tests/service_manager_fixture.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "apps/windows/service_client/service_pipe.hpp"
#include "platform/base/platform.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "platform/scm/scm.hpp"
#include "platform/session/session_model.hpp"

namespace teskal::ui::service_client::testing {

namespace scm = platform::scm;
using namespace std::chrono_literals;

// Polls every 10 ms until the limit passes, then asks once more, so a predicate that turns true at
// the deadline still counts and a zero limit makes exactly one call.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

namespace {

// Either open failing yields a default-constructed Handle instead of an error.
scm::Handle service_handle() {
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  auto s = m ? scm::open_service(*m, std::string(kServiceName), scm::SERVICE_START | scm::SERVICE_STOP |
                                                                     scm::SERVICE_QUERY_STATUS)
             : Result<scm::Handle, platform::DWORD>(err(platform::DWORD{1}));
  return s ? *s : scm::Handle{};
}

}  // namespace

void ServiceManagerFixture::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "the pipe stand-in serves only as root";
  // The process id in the name keeps concurrent test processes apart; the removal below clears
  // what an earlier run with the same id left.
  root_ = std::filesystem::temp_directory_path() / ("ui-client-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_ / "platform");
  ::chmod(root_.c_str(), 0711);
  ::setenv("TESKAL_PLATFORM_ROOT", (root_ / "platform").c_str(), 1);
  platform::set_root_for_tests(root_ / "platform");
  write_sessions(1);
  char* args[] = {const_cast<char*>(TESKAL_SCM_BIN), const_cast<char*>("serve"), nullptr};
  // environ carries TESKAL_PLATFORM_ROOT, set above, into the manager, so it works under the same
  // root as this process.
  ASSERT_EQ(::posix_spawn(&manager_, TESKAL_SCM_BIN, nullptr, nullptr, args, environ), 0);
  ASSERT_TRUE(eventually([] { return scm::open_sc_manager(scm::SC_MANAGER_CONNECT).ok(); }));
}

void ServiceManagerFixture::TearDown() {
  if (manager_ > 0) {
    // The stop is asked of the manager, so it comes before the manager gets SIGTERM and is reaped.
    stop_service();
    ::kill(manager_, SIGTERM);
    int st = 0;
    ::waitpid(manager_, &st, 0);
  }
  platform::faults::clear();
  platform::set_root_for_tests({});
  ::unsetenv("TESKAL_PLATFORM_ROOT");
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

void ServiceManagerFixture::write_sessions(std::uint32_t console) {
  platform::SessionModel m;
  m.console_session = console;
  m.logons = {{1, {::geteuid()}}};
  ASSERT_TRUE(platform::session_model::write(m).ok());
}

void ServiceManagerFixture::start_service(const std::string& command_line, std::uint32_t state) {
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(m.ok());
  scm::CreateParams p;
  p.name = std::string(kServiceName);
  p.display_name = "TESKAL VPN Service";
  p.binary_path = command_line;
  auto created = scm::create_service(*m, p, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS);
  // When the name is already registered, the existing entry is opened as it is; `p`, its command
  // line included, is not applied to it.
  if (!created && created.error() == platform::ERROR_SERVICE_EXISTS)
    created = scm::open_service(*m, p.name, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(scm::start_service(*created).ok());
  ASSERT_TRUE(eventually([&] { return service_state() == state; })) << service_state();
}

void ServiceManagerFixture::start_fake_service(const std::string& state) {
  fake_dir_ = root_ / "fake";
  std::filesystem::create_directories(fake_dir_);
  // The state file is written before the service starts, and the empty reply script gives each run
  // a defined script.
  std::ofstream(fake_dir_ / "state") << state;
  set_script("reply", "");
  start_service("\"" + std::string(TESKAL_FAKE_SERVICE_BIN) + "\" " + fake_dir_.string(),
                state == "start_pending" ? scm::SERVICE_START_PENDING : scm::SERVICE_RUNNING);
  // Only "no_pipe" skips the wait for the pipe's socket file; every other state, start_pending
  // included, waits for it.
  if (state != "no_pipe") {
    ASSERT_TRUE(eventually([] { return std::filesystem::exists(platform::pipe_socket_path(kServicePipeName)); }));
  }
}

void ServiceManagerFixture::set_script(const std::string& mode, const std::string& reply) {
  std::ofstream(fake_dir_ / "mode") << mode;
  std::ofstream(fake_dir_ / "reply", std::ios::binary) << reply;
}

std::string ServiceManagerFixture::received() const {
  std::ifstream f(fake_dir_ / "received", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int ServiceManagerFixture::connections() const {
  std::ifstream f(fake_dir_ / "connections");
  int n = 0;
  // The file gets one line per accepted connection, so counting lines counts connections.
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

std::uint32_t ServiceManagerFixture::service_pid() const {
  auto q = scm::query_status(service_handle());
  // 0 when the query fails, which stop_service takes as no running process.
  return q ? q->process_id : 0;
}

std::uint32_t ServiceManagerFixture::service_state() const {
  auto q = scm::query_status(service_handle());
  return q ? q->status.current_state : 0;
}

void ServiceManagerFixture::stop_service() {
  auto pid = service_pid();
  if (pid == 0) return;
  // Asks for a stop and allows 10 seconds; only then is the process killed, with up to 5 more
  // seconds to disappear.
  if (scm::control_service(service_handle(), scm::SERVICE_CONTROL_STOP) &&
      eventually([&] { return service_pid() == 0; }, 10s))
    return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  eventually([&] { return service_pid() == 0; }, 5s);
}

}  // namespace teskal::ui::service_client::testing
