/*
 * Tests how connect_service_pipe decides whom to talk to. check_server_identity is checked against
 * a table, then real connections go to the fake service, to ScriptedPipeServer instances holding
 * the name, and through injected platform faults. The fixture's sleep function records each pause
 * instead of sleeping, so the back-off on a busy pipe is compared exactly. Identity refusals come
 * back as PermissionDenied with the refusal's display name as message, and platform call failures
 * as IoError::system.
 */
#include "apps/windows/service_client/service_pipe.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "apps/windows/service_client/tests/scripted_server.hpp"
#include "apps/windows/service_client/tests/service_manager_fixture.hpp"
#include "platform/base/platform.hpp"
#include "platform/base/winerror.hpp"

namespace teskal::ui::service_client {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::ScriptedPipeServer;

// In the table only state 4 with the pipe server's own process id is accepted; a different pid is
// WrongProcess, and any other state, or no answer, is ServiceNotRunning.
TEST(CheckServerIdentity, Decisions) {
  using E = ServerIdentityError;
  struct Case {
    std::optional<ServiceManagerAnswer> answer;
    std::uint32_t server_pid;
    std::optional<E> refusal;
  } cases[] = {
      {ServiceManagerAnswer{4, 321}, 321, std::nullopt},
      {ServiceManagerAnswer{4, 321}, 322, E::WrongProcess},
      {ServiceManagerAnswer{4, 0}, 0, E::ServiceNotRunning},   // running without a process id
      {ServiceManagerAnswer{2, 321}, 321, E::ServiceNotRunning},  // start pending
      {ServiceManagerAnswer{3, 321}, 321, E::ServiceNotRunning},  // stop pending
      {ServiceManagerAnswer{7, 321}, 321, E::ServiceNotRunning},  // paused
      {ServiceManagerAnswer{1, 0}, 321, E::ServiceNotRunning},
      {std::nullopt, 321, E::ServiceNotRunning},  // the manager could not say
  };
  for (const auto& c : cases) {
    // The pipe server's process id comes first, then the manager's answer.
    auto r = check_server_identity(c.server_pid, c.answer);
    if (!c.refusal)
      EXPECT_TRUE(r.ok());
    else
      EXPECT_EQ(r.error(), *c.refusal) << (c.answer ? c.answer->current_state : 0);
  }
  EXPECT_EQ(display(E::ServiceNotRunning), "ServiceNotRunning");
  EXPECT_EQ(display(E::WrongProcess), "WrongProcess");
}

class ServicePipeTest : public testing::ServiceManagerFixture {
 protected:
  Result<ServicePipe, IoError> connect() {
    return connect_service_pipe([this](std::chrono::milliseconds d) { sleeps_.push_back(d); });
  }
  std::vector<std::chrono::milliseconds> sleeps_;
};

// No service runs, so opening the pipe fails with file-not-found, returned as kind Other without
// any pause.
TEST_F(ServicePipeTest, NoPipeFailsAtOnce) {
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r.error().code, platform::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(sleeps_.empty());
}

// The service runs but makes no pipe, so the scripted server holds the name under this test's own
// process id; the client does connect, yet writes nothing before the identity check refuses it.
TEST_F(ServicePipeTest, SquatterIsNeverWrittenTo) {
  start_fake_service("no_pipe");
  ScriptedPipeServer squatter([] { return Script{Script::Mode::Silent, ""}; });
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoError::of(IoErrorKind::PermissionDenied, "WrongProcess"));
  ASSERT_TRUE(testing::eventually([&] { return squatter.connections() == 1; }));
  EXPECT_EQ(squatter.received(), "");
}

TEST_F(ServicePipeTest, ServiceThatIsNotRunningIsRefused) {
  start_fake_service("start_pending");
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoError::of(IoErrorKind::PermissionDenied, "ServiceNotRunning"));
  stop_service();
  // Installed but stopped, and someone else serves the name.
  ScriptedPipeServer squatter([] { return Script{Script::Mode::Silent, ""}; });
  // A stopped service has no process id to match, so the refusal is ServiceNotRunning rather than
  // WrongProcess.
  r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ServiceNotRunning");
  EXPECT_EQ(squatter.received(), "");
}

TEST_F(ServicePipeTest, ServiceManagerFailuresFailClosed) {
  start_fake_service();
  ASSERT_TRUE(connect().ok());
  // A failure in any of these manager calls counts as ServiceNotRunning, so the client never
  // writes when it cannot learn who the service is.
  for (const char* call : {"OpenSCManagerW", "OpenServiceW", "QueryServiceStatusEx"}) {
    platform::faults::inject(call, platform::ERROR_ACCESS_DENIED);
    auto r = connect();
    ASSERT_FALSE(r) << call;
    EXPECT_EQ(r.error(), IoError::of(IoErrorKind::PermissionDenied, "ServiceNotRunning")) << call;
  }
  // A failure to read the server's process id is reported as that system error, not as a refusal.
  platform::faults::inject("GetNamedPipeServerProcessId", platform::ERROR_BROKEN_PIPE);
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoError::system("GetNamedPipeServerProcessId", platform::ERROR_BROKEN_PIPE));
  EXPECT_EQ(r.error().message, "GetNamedPipeServerProcessId failed: 109");
  // No manager at all.
  platform::faults::inject("OpenSCManagerW", 1722);  // RPC_S_SERVER_UNAVAILABLE
  EXPECT_EQ(connect().error().message, "ServiceNotRunning");
  // None of these connections, the successful first one included, wrote anything to the fake
  // service.
  EXPECT_EQ(received(), "");
}

TEST_F(ServicePipeTest, BusyPipeIsWaitedOut) {
  start_fake_service();
  // Free on the fifth open: four pauses, then the identity check.
  platform::faults::inject("CreateFileW", platform::ERROR_PIPE_BUSY, 4);
  auto r = connect();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(4, 50ms));

  // Busy on all twenty opens: twenty pauses, the last one after the last open, and not a twenty-first open.
  sleeps_.clear();
  // 21 busy results are queued, but only 20 opens are made; the two take calls show one left, then
  // none.
  platform::faults::inject("CreateFileW", platform::ERROR_PIPE_BUSY, 21);
  r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "pipe busy");
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(20, 50ms));
  EXPECT_TRUE(platform::faults::take("CreateFileW").has_value());
  EXPECT_FALSE(platform::faults::take("CreateFileW").has_value());

  // Other open errors are returned as they are, at once.
  sleeps_.clear();
  platform::faults::inject("CreateFileW", platform::ERROR_ACCESS_DENIED);
  r = connect();
  EXPECT_EQ(r.error(), IoError::system("CreateFileW", platform::ERROR_ACCESS_DENIED));
  EXPECT_TRUE(sleeps_.empty());
}

}  // namespace
}  // namespace teskal::ui::service_client
