// The client against the real service, installed and started under the service manager stand-in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "apps/windows/service_client/rpc_call.hpp"
#include "apps/windows/service_client/service_pipe.hpp"
#include "apps/windows/service_client/status_watcher.hpp"
#include "apps/windows/service_client/tests/recording_host.hpp"
#include "apps/windows/service_client/tests/service_manager_fixture.hpp"
#include "platform/base/process.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "platform/scm/scm.hpp"

namespace teskal::ui::service_client {
namespace {

using namespace std::chrono_literals;
using namespace protocol;
namespace scm = platform::scm;

class RealServiceTest : public testing::ServiceManagerFixture {
 protected:
  void SetUp() override {
    ServiceManagerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_dir_ = root_ / "install";
    std::filesystem::create_directories(install_dir_);
    std::filesystem::copy_file(TESKAL_SERVICE_BIN, install_dir_ / "teskal-service");
    // This test program and the desktop program's builds: admitted from the folder of all, unsigned.
    auto self = platform::current_executable();
    ASSERT_TRUE(self.has_value());
    auto ui_dir = std::filesystem::path(TESKAL_UI_BIN).parent_path();
    ASSERT_TRUE(self->string().starts_with(ui_dir.string() + "/"));
    std::ofstream(install_dir_ / "service.json")
        << R"({"ui_install_dir": ")" << ui_dir.string() << R"(", "dev_allow_unsigned": true})";
    auto r = platform::run_process({(install_dir_ / "teskal-service").string(), "install"}, {.timeout = 60s});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->exit_code, 0) << r->output;
  }
  void start_installed() {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto s = scm::open_service(*m, std::string(kServiceName), scm::SERVICE_START);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(scm::start_service(*s).ok());
    ASSERT_TRUE(testing::eventually([&] { return rpc_call(NoParams<Method::Status>{}).ok(); }, 60s));
  }
  std::filesystem::path install_dir_;
};

TEST_F(RealServiceTest, CallsAndSubscription) {
  start_installed();
  auto status = rpc_call_for<Status>(NoParams<Method::Status>{});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->protocol_version, 5u);
  EXPECT_EQ(status->state, ConnState::Idle);
  // An RPC error comes back as its message.
  auto refused = rpc_call(ConnectParams{"Not A Relay", KillSwitchMode::Off, false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid relay_id");

  // Subscribed, then a second client changes the status: the watcher sees each status in order.
  testing::RecordingHost host;
  std::atomic<bool> done{false};
  StatusWatcher watcher(host, [](std::chrono::milliseconds) {});
  std::thread watching([&] {
    while (!done) watcher.run_once();
  });
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{[&] {
    if (!watching.joinable()) return;
    done = true;
    stop_service();
    watching.join();
  }};
  ASSERT_TRUE(testing::eventually([&] { return host.size() >= 2; }));
  auto changed = rpc_call_for<Status>(SetKillSwitchParams{KillSwitchMode::Persistent});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->kill_switch, KillSwitchMode::Persistent);
  ASSERT_TRUE(testing::eventually([&] { return host.size() >= 3; }));
  auto connecting = rpc_call_for<Status>(ConnectParams{"nowhere-1", KillSwitchMode::Persistent, false});
  ASSERT_TRUE(connecting.ok()) << connecting.error();
  EXPECT_EQ(connecting->state, ConnState::Connecting);
  // No adapter on this machine: the attempt fails, and that status follows the others.
  ASSERT_TRUE(testing::eventually([&] { return host.saw("tun_unavailable"); }));
  ending.f();

  auto log = host.take();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "teskal://service true");
  EXPECT_EQ(log[1], "status " + status_to_json(*status));
  EXPECT_EQ(log[2], "status " + status_to_json(*changed));
  // The status of the attempt may be passed over for the newer one; nothing comes out of order.
  std::size_t last = log.size() - 2;
  if (last == 4) {
    EXPECT_EQ(log[3], "status " + status_to_json(*connecting));
  }
  EXPECT_NE(log[last].find(R"("state":"failed","reason":"tun_unavailable")"), std::string::npos) << log[last];
  EXPECT_EQ(log.back(), "teskal://service false");
}

TEST_F(RealServiceTest, RefusedClientHearsWhy) {
  start_installed();
  write_sessions(2);  // this program's user is logged on in session 1, not at the console
  EXPECT_EQ(rpc_call(NoParams<Method::Status>{}).error(), "not_console_session");
  testing::RecordingHost host;
  StatusWatcher watcher(host, [](std::chrono::milliseconds) {});
  watcher.run_once();
  EXPECT_EQ(host.take(), (std::vector<std::string>{"teskal://service false", "teskal://rejected \"not_console_session\""}));
}

TEST_F(RealServiceTest, ProgramProbe) {
  auto probe = [](std::vector<std::string> args) {
    args.insert(args.begin(), {TESKAL_UI_TEST_BIN, "--probe"});
    return *platform::run_process(args, {.timeout = 60s});
  };
  EXPECT_EQ(probe({"status"}).exit_code, 1);  // not started yet
  start_installed();
  auto r = probe({"set_kill_switch", R"({"kill_switch":"off"})"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output,
            R"({"protocol_version":5,"state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":0})" "\n");
  r = probe({"blind_tokens", R"({"key_id":"none","count":1})"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "unknown_issuer_key\n");
  EXPECT_EQ(probe({"bogus"}).exit_code, 2);
  EXPECT_EQ(probe({"status", "[]"}).exit_code, 2);
  stop_service();
  r = probe({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "service_unavailable\n");
}

// The shipped program against a service that would answer anything: nothing on its command line makes it
// call the service (only a user's actions in its window do).
class ShippedProgramTest : public testing::ServiceManagerFixture {
 protected:
  void SetUp() override {
    ServiceManagerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fake_service();
    set_script("reply", R"({"jsonrpc":"2.0","id":1,"result":{"protocol_version":5,"state":"idle","kill_switch":"off",)"
                        R"("firewall_active":false,"tokens_available":0}})" "\n");
  }
};

TEST_F(ShippedProgramTest, HasNoProbe) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"--probe", "set_kill_switch", R"({"kill_switch":"off"})"},
      {"--probe", "rotate_wg_key"},
      {"--probe", "watch"},
      {"--probe"},
      {"a", "--probe", "status"},
  };
  for (const auto& line : command_lines) {
    std::vector<std::string> argv = {TESKAL_UI_BIN};
    argv.insert(argv.end(), line.begin(), line.end());
    // Without a display: a program that went on to start would fail there, not wait for a window.
    auto r = platform::run_process(argv, {.timeout = 60s, .extra_env = {"DISPLAY=", "WAYLAND_DISPLAY="}});
    ASSERT_TRUE(r.ok()) << line[0];
    EXPECT_EQ(r->exit_code, 2) << line.back() << ": " << r->output;
    EXPECT_TRUE(r->output.starts_with("usage: teskal_ui ")) << r->output;
    EXPECT_EQ(std::count(r->output.begin(), r->output.end(), '\n'), 1) << r->output;
  }
  EXPECT_EQ(connections(), 0);
  EXPECT_EQ(received(), "");
}

TEST_F(RealServiceTest, ServiceInConsoleModeIsNotTrusted) {
  pid_t console = 0;
  auto exe = (install_dir_ / "teskal-service").string();
  char* args[] = {exe.data(), const_cast<char*>("console"), nullptr};
  // Its log lines on the console are of no interest here.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  ASSERT_EQ(::posix_spawn(&console, exe.c_str(), &quiet, nullptr, args, environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_TRUE(testing::eventually([] { return std::filesystem::exists(platform::pipe_socket_path(kServicePipeName)); }, 60s));
  auto pipe = connect_service_pipe();
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), IoError::of(IoErrorKind::PermissionDenied, "ServiceNotRunning"));
  EXPECT_EQ(rpc_call(NoParams<Method::Status>{}).error(), "service_unavailable");
  ::kill(console, SIGINT);
  int st = 0;
  ::waitpid(console, &st, 0);
}

}  // namespace
}  // namespace teskal::ui::service_client
