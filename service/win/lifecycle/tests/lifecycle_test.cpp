#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/base/process.hpp"
#include "platform/scm/scm.hpp"
#include "service/win/lifecycle/lifecycle.hpp"

extern char** environ;

namespace teskal::service {
namespace {

using namespace std::chrono_literals;
namespace scm = platform::scm;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ControlHandler, AnswersAndStops) {
  auto [tx, rx] = rt::watch<bool>(false);
  EXPECT_EQ(handle_control(scm::SERVICE_CONTROL_INTERROGATE, tx), scm::NO_ERROR);
  EXPECT_FALSE(rx.peek());
  EXPECT_EQ(handle_control(scm::SERVICE_CONTROL_PAUSE, tx), scm::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(handle_control(0x40, tx), scm::ERROR_CALL_NOT_IMPLEMENTED);
  for (auto c : {scm::SERVICE_CONTROL_STOP, scm::SERVICE_CONTROL_STOP, scm::SERVICE_CONTROL_PRESHUTDOWN}) {
    EXPECT_EQ(handle_control(c, tx), scm::NO_ERROR);
    EXPECT_TRUE(rx.peek());
  }
}

// The installed service program under a real service manager stand-in.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    base_ = std::filesystem::temp_directory_path() / ("lifecycle-" + std::to_string(::getpid()));
    install_dir_ = base_ / "install";
    std::filesystem::create_directories(install_dir_);
    std::filesystem::copy_file(TESKAL_SERVICE_BIN, install_dir_ / "teskal-service");
    ::setenv("TESKAL_PLATFORM_ROOT", (base_ / "platform").c_str(), 1);
    char* args[] = {const_cast<char*>(TESKAL_SCM_BIN), const_cast<char*>("serve"), nullptr};
    ASSERT_EQ(::posix_spawn(&manager_, TESKAL_SCM_BIN, nullptr, nullptr, args, environ), 0);
    ASSERT_TRUE(eventually([] { return scm::open_sc_manager(scm::SC_MANAGER_CONNECT).ok(); }));
  }
  void TearDown() override {
    if (manager_ > 0) {
      ::kill(manager_, SIGTERM);
      int st;
      ::waitpid(manager_, &st, 0);
    }
    ::unsetenv("TESKAL_PLATFORM_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  platform::ProcessResult run_service(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{(install_dir_ / "teskal-service").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return *platform::run_process(argv, {.timeout = 30s, .extra_env = std::move(env)});
  }
  scm::Handle service() {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    return *scm::open_service(*m, "TESKALService",
                              scm::SERVICE_START | scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS | scm::DELETE_ACCESS);
  }
  std::uint32_t state() { return scm::query_status(service())->status.current_state; }

  std::filesystem::path base_, install_dir_;
  pid_t manager_ = 0;
};

TEST_F(LifecycleTest, InstallRunStopUninstall) {
  auto r = run_service({"install"}, {"LANGUAGE=pt_PT:fr_FR"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto cfg = scm::query_config(service());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->params.display_name, "Serviço do TESKAL VPN");
  EXPECT_EQ(cfg->params.start_type, scm::SERVICE_AUTO_START);
  EXPECT_EQ(cfg->params.binary_path, "\"" + (install_dir_ / "teskal-service").string() + "\" run");
  EXPECT_EQ(cfg->params.dependencies, std::vector<std::string>{"BFE"});
  ASSERT_EQ(cfg->failure_actions.size(), 3u);
  EXPECT_EQ(cfg->failure_actions[1].delay_ms, 5000u);
  EXPECT_EQ(cfg->reset_period_s, 86400u);
  EXPECT_EQ(run_service({"install"}).output, "teskal-service: IO error in winapi call\n");  // already exists

  ASSERT_TRUE(scm::start_service(service()).ok());
  ASSERT_TRUE(eventually([&] { return state() == scm::SERVICE_RUNNING; }));
  auto q = scm::query_status(service());
  EXPECT_EQ(q->status.controls_accepted, scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_PRESHUTDOWN);
  auto log = install_dir_ / "state" / "logs" / "service.log";
  ASSERT_TRUE(eventually([&] { return read(log).find("service starting version=\"0.1.0\"") != std::string::npos; }));
  EXPECT_EQ(std::filesystem::status(install_dir_ / "state").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_TRUE(scm::control_service(service(), scm::SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(eventually([&] { return scm::query_status(service())->process_id == 0; }));
  EXPECT_EQ(scm::query_status(service())->status.win32_exit_code, 0u);
  EXPECT_NE(read(log).find(" INFO teskal_service::win::service: service stopped\n"), std::string::npos);

  ASSERT_EQ(run_service({"uninstall"}).exit_code, 0);
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  EXPECT_EQ(scm::open_service(*m, "TESKALService", scm::SERVICE_QUERY_STATUS).error(), platform::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(run_service({"uninstall"}).exit_code, 1);
}

TEST_F(LifecycleTest, BadConfigurationStopsWithExitCodeOne) {
  std::ofstream(install_dir_ / "service.json") << "{\"colour\":1}";
  ASSERT_EQ(run_service({"install"}).exit_code, 0);
  ASSERT_TRUE(scm::start_service(service()).ok());
  ASSERT_TRUE(eventually([&] {
    auto q = scm::query_status(service());
    return q->process_id == 0 && q->status.win32_exit_code == 1;
  }));
  auto log = read(install_dir_ / "state" / "logs" / "service.log");
  EXPECT_NE(log.find("ERROR teskal_service::win::service: service failed e=parsing "), std::string::npos) << log;
  // A stop with exit code 1 is not a crash: no restart.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(state(), scm::SERVICE_STOPPED);
}

TEST_F(LifecycleTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"RUN"}, 1, "teskal-service: usage: teskal-service [run|console|install|uninstall|recover-firewall]\n"},
      {{""}, 1, "teskal-service: usage: teskal-service [run|console|install|uninstall|recover-firewall]\n"},
      {{"help"}, 1, "teskal-service: usage: teskal-service [run|console|install|uninstall|recover-firewall]\n"},
      {{"run"}, 1, "teskal-service: IO error in winapi call\n"},
      {{}, 1, "teskal-service: IO error in winapi call\n"},
  };
  for (const auto& c : cases) {
    auto r = run_service(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.output, c.out);
  }
  // recover-firewall: nothing to delete is success; a refused call names itself; the rule removal still runs.
  EXPECT_EQ(run_service({"recover-firewall", "extra"}).exit_code, 0);
  auto r = run_service({"recover-firewall"}, {"TESKAL_PLATFORM_FAULTS=FwpmEngineOpen0=0x80070005,RegDeleteTreeW=5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "teskal-service: WFP call FwpmEngineOpen0 failed with 0x80070005\n");
  r = run_service({"recover-firewall"}, {"TESKAL_PLATFORM_FAULTS=RegDeleteTreeW=5"});
  EXPECT_EQ(r.output, "teskal-service: NRPT: RegDeleteTreeW failed: 5\n");
}

}  // namespace
}  // namespace teskal::service
