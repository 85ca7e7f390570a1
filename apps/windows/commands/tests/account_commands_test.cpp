#include <gtest/gtest.h>

#include <future>

#include "apps/windows/account/tests/flow_fixture.hpp"
#include "apps/windows/commands/account_commands.hpp"
#include "apps/windows/commands/commands.hpp"
#include "apps/windows/program/testing/recording_shell.hpp"

namespace teskal::ui::desktop {
namespace {

TEST(AccountCommands, EveryTaskCommandHasItsBodyButTheUpdater) {
  testing::RecordingShell shell;
  UiState state("en");
  rt::Runtime runtime(0);
  DesktopApp app{shell, state, runtime, nullptr};
  add_account_commands(app, make_account_context(app, {}, "com.example.test"));
  std::vector<std::string_view> without;
  for (const auto& c : command_table()) {
    bool connection = c.name == "connect" || c.name == "set_kill_switch" || c.name == "status" || c.name == "disconnect";
    if (c.runs == Runs::Task && !connection && !app.blocking_commands.count(c.name)) without.push_back(c.name);
  }
  EXPECT_EQ(without, (std::vector<std::string_view>{"update_check", "update_install"}));
  EXPECT_EQ(app.blocking_commands.size(), 15u);
}

// The window's service commands beside account work that waits: a sync waiting on a silent account service
// with the credential lock held, and account commands queued behind it on that lock.
class AccountWorkBesideServiceCommands : public account::testing::FlowTest {
 protected:
  std::future<shell::CallOutcome> call(DesktopApp& app, std::string_view name, std::string args = "{}") {
    auto promise = std::make_shared<std::promise<shell::CallOutcome>>();
    auto future = promise->get_future();
    auto resolver =
        std::make_shared<shell::CallResolver>([promise](shell::CallOutcome o) { promise->set_value(std::move(o)); });
    shell::CommandCall c{std::string(name), std::move(args), "main", resolver};
    EXPECT_TRUE(invoke_handler(app, c)) << name;
    return future;
  }
};

TEST_F(AccountWorkBesideServiceCommands, ServiceCommandsNeverQueueBehindAccountRequests) {
  using namespace std::chrono_literals;
  auto number = new_account();
  log_in_directly(number);
  // Without a known pairing the sync asks for the device list, under the lock; that request never ends.
  store_->credential_delete(account::CredentialKind::WgInterfaceEntry);
  ASSERT_TRUE(fault(R"({"method":"GET","path":"/v1/devices","delay":600,"pass":true})"));
  ctx_.http.total_limit = 600s;

  testing::RecordingShell shell;
  UiState state("en");
  rt::Runtime runtime(1);
  DesktopApp app{shell, state, runtime, service_.caller()};
  add_account_commands(app, std::make_shared<account::AccountContext>(ctx_));
  // However the test ends, the account service goes before the application, so no account work is left
  // waiting on it.
  struct EndAccountWork {
    std::unique_ptr<tools::account::LocalAccountService>& svc;
    ~EndAccountWork() { svc.reset(); }
  } end_account_work{svc_};

  std::vector<std::future<shell::CallOutcome>> account_work;
  account_work.push_back(call(app, "sync"));
  auto end = std::chrono::steady_clock::now() + 30s;
  while (requests("GET", "/v1/devices") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(requests("GET", "/v1/devices"), 1);
  account_work.push_back(call(app, "login", R"({"accountNumber":")" + number + R"("})"));
  account_work.push_back(call(app, "logout"));
  account_work.push_back(call(app, "sync"));

  const std::pair<std::string_view, std::string> service_commands[] = {
      {"status", "{}"},
      {"connect", R"({"relayId":"se-got-001","killSwitch":"off","allowLan":false})"},
      {"disconnect", "{}"},
  };
  for (const auto& [name, args] : service_commands) {
    auto answer = call(app, name, args);
    // Seconds of margin for a loaded machine; queued behind the account work it would wait for minutes.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << name;
    auto outcome = answer.get();
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.value;
  }
  for (auto& w : account_work) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);

  // The account service goes away: the account work ends, and with it the test.
  svc_.reset();
  for (auto& w : account_work) EXPECT_EQ(w.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace teskal::ui::desktop
