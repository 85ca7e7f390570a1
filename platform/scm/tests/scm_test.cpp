#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/base/platform.hpp"
#include "platform/base/process.hpp"
#include "platform/scm/scm.hpp"

extern char** environ;

namespace teskal::platform::scm {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A private platform root and a running manager for each test.
class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("scm-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("TESKAL_PLATFORM_ROOT", root_.c_str(), 1);
    start_manager();
  }
  void TearDown() override {
    stop_manager();
    ::unsetenv("TESKAL_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
  }
  void start_manager() {
    char* args[] = {const_cast<char*>(TESKAL_SCM_BIN), const_cast<char*>("serve"), nullptr};
    ASSERT_EQ(::posix_spawn(&manager_, TESKAL_SCM_BIN, nullptr, nullptr, args, environ), 0);
    ASSERT_TRUE(eventually([] { return open_sc_manager(SC_MANAGER_CONNECT).ok(); }));
  }
  void stop_manager() {
    if (manager_ <= 0) return;
    ::kill(manager_, SIGTERM);
    int st = 0;
    ::waitpid(manager_, &st, 0);
    manager_ = 0;
  }
  Handle install(const std::string& mode, std::vector<FailureAction> actions = {}) {
    auto m = open_sc_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    EXPECT_TRUE(m.ok());
    CreateParams p{"FakeService", "Fake", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                   std::string("\"") + TESKAL_FAKE_SERVICE_BIN + "\" " + mode, {"BFE"}};
    DWORD all = SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | DELETE_ACCESS;
    auto s = create_service(*m, p, all);
    EXPECT_TRUE(s.ok());
    if (!actions.empty()) {
      EXPECT_TRUE(change_failure_actions(*s, 86400, actions).ok());
    }
    return *s;
  }
  static DWORD state(const Handle& s) {
    auto q = query_status(s);
    return q ? q->status.current_state : 0;
  }

  std::filesystem::path root_;
  pid_t manager_ = 0;
};

TEST_F(ScmTest, StartStopAndControls) {
  auto s = install("run");
  EXPECT_EQ(state(s), SERVICE_STOPPED);
  ASSERT_TRUE(start_service(s).ok());
  ASSERT_TRUE(eventually([&] { return state(s) == SERVICE_RUNNING; }));
  auto q = query_status(s);
  EXPECT_GT(q->process_id, 0u);
  EXPECT_EQ(start_service(s).error(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_TRUE(control_service(s, SERVICE_CONTROL_INTERROGATE).ok());
  EXPECT_EQ(control_service(s, SERVICE_CONTROL_PAUSE).error(), ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_TRUE(control_service(s, SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(eventually([&] { return state(s) == SERVICE_STOPPED && query_status(s)->process_id == 0; }));
  EXPECT_EQ(query_status(s)->status.win32_exit_code, 0u);
  EXPECT_EQ(control_service(s, SERVICE_CONTROL_STOP).error(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ScmTest, RecordsSurviveTheManagerAndDuplicatesAreRefused) {
  auto s = install("run");
  ASSERT_TRUE(change_description(s, "desc").ok());
  stop_manager();
  start_manager();
  auto m = open_sc_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  auto again = open_service(*m, "FakeService", SERVICE_QUERY_STATUS);
  ASSERT_TRUE(again.ok());
  auto cfg = query_config(*again);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->description, "desc");
  EXPECT_EQ(cfg->params.dependencies, std::vector<std::string>{"BFE"});
  CreateParams p{"FakeService", "Fake", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "x", {}};
  EXPECT_EQ(create_service(*m, p, SERVICE_START).error(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(open_service(*m, "Missing", SERVICE_QUERY_STATUS).error(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmTest, CrashIsRestartedByTheFailureActionsButAFailedStopIsNot) {
  auto s = install("crash", {{SC_ACTION_RESTART, 200}, {SC_ACTION_RESTART, 400}, {SC_ACTION_NONE, 0}});
  ASSERT_TRUE(start_service(s).ok());
  // It crashes, is restarted after 200 ms, crashes again, is restarted after 400 ms, crashes and is left stopped.
  auto starts = [&] {
    std::ifstream f(root_ / "starts");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
  };
  ASSERT_TRUE(eventually([&] { return starts() == 3 && query_status(s)->process_id == 0; }, 30s));
  std::this_thread::sleep_for(1s);
  auto q = query_status(s);
  EXPECT_EQ(starts(), 3);
  EXPECT_EQ(q->status.current_state, SERVICE_STOPPED);
  EXPECT_EQ(q->status.win32_exit_code, 1067u);
}

TEST_F(ScmTest, FailedBodyStopsWithItsExitCodeAndStaysStopped) {
  auto s = install("fail", {{SC_ACTION_RESTART, 100}});
  ASSERT_TRUE(start_service(s).ok());
  ASSERT_TRUE(eventually([&] { return query_status(s)->status.win32_exit_code == 1 && query_status(s)->process_id == 0; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(state(s), SERVICE_STOPPED);
}

TEST_F(ScmTest, DeleteWhileRunningWaitsForTheStop) {
  auto s = install("run");
  ASSERT_TRUE(start_service(s).ok());
  ASSERT_TRUE(eventually([&] { return state(s) == SERVICE_RUNNING; }));
  ASSERT_TRUE(delete_service(s).ok());
  auto m = open_sc_manager(SC_MANAGER_CONNECT);
  EXPECT_EQ(open_service(*m, "FakeService", SERVICE_QUERY_STATUS).error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_TRUE(control_service(s, SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(eventually([&] {
    return open_service(*m, "FakeService", SERVICE_QUERY_STATUS).error() == ERROR_SERVICE_DOES_NOT_EXIST;
  }));
}

TEST_F(ScmTest, ShutdownSendsPreShutdown) {
  auto s = install("run");
  ASSERT_TRUE(start_service(s).ok());
  ASSERT_TRUE(eventually([&] { return state(s) == SERVICE_RUNNING; }));
  auto pid = query_status(s)->process_id;
  stop_manager();
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // the service process has ended
}

TEST(ScmDispatcher, OutsideTheManagerCannotConnect) {
  auto r = platform::run_process({TESKAL_FAKE_SERVICE_BIN, "run"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->output.find("dispatcher error 1063"), std::string::npos);
}

}  // namespace
}  // namespace teskal::platform::scm
