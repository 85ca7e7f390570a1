#include "platform/session/session_model.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/platform.hpp"

extern char** environ;

namespace teskal::platform {
namespace {

namespace stdfs = std::filesystem;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/teskal-session-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    set_root_for_tests(root_);
    faults::clear();
  }
  void TearDown() override {
    set_root_for_tests({});
    faults::clear();
    stdfs::remove_all(root_);
  }

  static pid_t spawn(const std::string& exe, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  static void reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  stdfs::path root_;
};

TEST_F(SessionTest, ConsoleSessionFollowsTheModelAndFailsClosed) {
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession) << "no model: no console";

  SessionModel m;
  m.console_session = 3;
  ASSERT_TRUE(session_model::write(m));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);

  auto file = root_ / "session" / "sessions.json";
  // A model that someone else could have written is not believed.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  EXPECT_FALSE(session_model::read());

  for (const char* bad : {"{\"console_session\": 1, \"extra\": 2}", "{\"console_session\": -1}", "[1, {}]", "{"}) {
    stdfs::remove(file);
    std::ofstream(file) << bad;
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), kNoConsoleSession) << bad;
  }
}

TEST_F(SessionTest, ProcessSessionsByUserAndByPlacement) {
  auto self = static_cast<DWORD>(::getpid());
  ASSERT_EQ(::geteuid(), 0u) << "tests run as root";
  // Root outside every logon runs with the services in session 0.
  EXPECT_EQ(ProcessIdToSessionId(self).value_or(99), 0u);

  SessionModel m;
  m.console_session = 1;
  m.logons = {{1, {1000, 0}}, {2, {1001}}};
  ASSERT_TRUE(session_model::write(m));
  EXPECT_EQ(ProcessIdToSessionId(self).value_or(99), 1u);

  // A placement names one process; a stale one (a reused pid) does not apply.
  auto start = process_start_time(self);
  ASSERT_TRUE(start);
  m.processes = {{self, *start + 1, 7}};
  ASSERT_TRUE(session_model::write(m));
  EXPECT_EQ(ProcessIdToSessionId(self).value_or(99), 1u);
  m.processes = {{self, *start, 7}};
  ASSERT_TRUE(session_model::write(m));
  EXPECT_EQ(ProcessIdToSessionId(self).value_or(99), 7u);

  EXPECT_EQ(session_model::session_of_user(m, 1001).value_or(99), 2u);
  auto unknown = session_model::session_of_user(m, 4242);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ERROR_NO_SUCH_LOGON_SESSION);

  auto gone = ProcessIdToSessionId(0x7FFFFFF0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ERROR_INVALID_PARAMETER);

  faults::inject("ProcessIdToSessionId", ERROR_ACCESS_DENIED);
  auto injected = ProcessIdToSessionId(self);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), ERROR_ACCESS_DENIED);
}

TEST_F(SessionTest, ImagePathOfARunningProcess) {
  auto h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<DWORD>(::getpid()));
  ASSERT_TRUE(h);
  auto path = QueryFullProcessImageNameW(*h, 0, 32768);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(stdfs::path(*path), stdfs::read_symlink("/proc/self/exe"));

  auto small = QueryFullProcessImageNameW(*h, 0, static_cast<DWORD>(path->size()));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(QueryFullProcessImageNameW(*h, 0, static_cast<DWORD>(path->size() + 1)));

  auto none = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 0x7FFFFFF0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ERROR_INVALID_PARAMETER);
}

TEST_F(SessionTest, ImagePathRefusedOnceTheAnswerCouldNameAnotherFile) {
  auto exe = root_ / "sleeper";
  stdfs::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);

  {
    // The process has ended: its id may now belong to anyone.
    pid_t pid = spawn(exe, {"30"});
    auto h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<DWORD>(pid));
    ASSERT_TRUE(h);
    reap(pid);
    auto r = QueryFullProcessImageNameW(*h, 0, 32768);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ERROR_ACCESS_DENIED);
  }
  {
    // Another file renamed over the running image.
    pid_t pid = spawn(exe, {"30"});
    auto h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<DWORD>(pid));
    ASSERT_TRUE(h);
    ASSERT_EQ(*QueryFullProcessImageNameW(*h, 0, 32768), exe.string());
    auto other = root_ / "other";
    stdfs::copy_file("/bin/true", other);
    stdfs::rename(other, exe);
    auto r = QueryFullProcessImageNameW(*h, 0, 32768);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ERROR_ACCESS_DENIED);
    reap(pid);
  }
}

}  // namespace
}  // namespace teskal::platform
