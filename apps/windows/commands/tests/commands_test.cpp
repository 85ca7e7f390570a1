/*
 * Drives the command dispatcher the way the shell does, through a Harness that owns a recording
 * shell, a UI state, a one-thread runtime and a DesktopApp whose service caller records every call
 * and returns whatever `answer` holds. Each call hands invoke_handler a resolver tied to a
 * promise, so a test sees whether the name was taken, whether the answer came before the
 * dispatcher returned, and the outcome. Tests then compare the recorded service calls, opened
 * addresses, window operations, notifications and stored locale with what each command should
 * leave behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "apps/windows/commands/commands.hpp"
#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/program/testing/recording_shell.hpp"
#include "apps/windows/service_client/client_codec.hpp"

namespace teskal::ui::desktop {
namespace {

using shell::CallOutcome;
using testing::RecordingShell;

// A Connecting status with a relay, a kill-switch mode and a token count, so a Status passed
// through by a command can be told apart; the harness answers every service call with it until a
// test changes `answer`.
protocol::Status connecting_status() {
  protocol::Status s;
  s.state = protocol::ConnState::Connecting;
  s.relay_id = "ch-bsl-01";
  s.kill_switch = protocol::KillSwitchMode::Persistent;
  s.tokens_available = 12;
  return s;
}

struct Harness {
  RecordingShell shell;
  UiState state{"en"};
  rt::Runtime runtime{1};
  // Guards `calls`, which the service caller appends to from the runtime's thread while the test
  // thread reads the count.
  std::mutex mu;
  std::vector<protocol::Call> calls;
  Result<protocol::RpcResult, std::string> answer = protocol::RpcResult(connecting_status());
  // The service caller records each call in arrival order and returns a copy of `answer`, so a
  // test can change what the service says between calls.
  DesktopApp app{shell, state, runtime, [this](protocol::Call c) -> Result<protocol::RpcResult, std::string> {
                   std::lock_guard lock(mu);
                   calls.push_back(std::move(c));
                   return answer;
                 }};

  // `taken` is false when the dispatcher declines the name; `answered_before_return` records
  // whether the resolver already held an outcome when invoke_handler came back.
  struct Answer {
    bool taken = false;
    bool answered_before_return = false;
    CallOutcome outcome;
  };

  // Calls a command as the shell does and waits for its one answer.
  Answer call(std::string_view name, std::string_view args = "{}") {
    // The promise is shared with the resolver's callback, so the outcome can be handed over from
    // whichever thread answers.
    auto promise = std::make_shared<std::promise<CallOutcome>>();
    auto future = promise->get_future();
    auto resolver = std::make_shared<shell::CallResolver>([promise](CallOutcome o) { promise->set_value(std::move(o)); });
    shell::CommandCall c{std::string(name), std::string(args), "main", resolver};
    Answer a;
    a.taken = invoke_handler(app, c);
    // Read right after the dispatcher returns, before waiting, so it reflects only what the
    // command did synchronously.
    a.answered_before_return = resolver->answered();
    // A declined call gets no answer, so waiting on its future would only time out.
    if (!a.taken) return a;
    // Ten seconds bounds a command that never answers, so the test fails instead of hanging.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    a.outcome = future.get();
    return a;
  }
  std::size_t call_count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Six of the 27 run inline, in table order; the other 21 run as tasks.
TEST(Commands, TheTableHasTheTwentySevenNamesAndSixRunInline) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 27u);
  std::vector<std::string_view> inline_names;
  for (const auto& c : table)
    if (c.runs == Runs::Inline) inline_names.push_back(c.name);
  EXPECT_EQ(inline_names, (std::vector<std::string_view>{"set_ui_locale", "open_legal", "quit_app", "window_minimize",
                                                         "window_hide", "window_drag"}));
}

// Case changes, a leading or trailing space, a newline, the empty name and an unknown name are all
// declined, and none of them reaches the service.
TEST(Commands, NamesMatchWholeAndByteForByte) {
  Harness h;
  for (auto name : {"Connect", "connect ", " status", "", "STATUS", "status\n", "unknown"})
    EXPECT_FALSE(h.call(name).taken) << name;
  EXPECT_EQ(h.call_count(), 0u);
  EXPECT_TRUE(h.call("status").taken);
}

// Each case fails while arguments are read, before any body runs. The text names the first bad key
// in the order the parameters are read: connect with {} names relayId, and with relayId and
// killSwitch but no allowLan it names allowLan. An array instead of an object reads as missing
// keys.
TEST(Commands, ArgumentsAreReadFirstAndNameTheirKey) {
  struct Case {
    std::string_view name, args, text;
  } cases[] = {
      {"connect", "{}", "invalid args `relayId` for command `connect`: command connect missing required key relayId"},
      {"connect", R"({"relayId":"ch-1","killSwitch":"off"})",
       "invalid args `allowLan` for command `connect`: command connect missing required key allowLan"},
      {"connect", R"({"relayId":"ch-1","killSwitch":"on","allowLan":true})",
       "invalid args `killSwitch` for command `connect`: unknown variant `on`, expected one of `off`, "
       "`while_connecting`, `persistent`"},
      {"connect", R"({"relayId":5,"killSwitch":"off","allowLan":true})",
       "invalid args `relayId` for command `connect`: invalid type: integer `5`, expected a string"},
      {"connect", R"({"relayId":null,"killSwitch":"off","allowLan":true})",
       "invalid args `relayId` for command `connect`: invalid type: null, expected a string"},
      {"connect", R"({"relayId":"ch-1","killSwitch":"off","allowLan":"yes"})",
       "invalid args `allowLan` for command `connect`: invalid type: string \"yes\", expected a boolean"},
      {"connect", R"([1,2,3])", "invalid args `relayId` for command `connect`: command connect missing required key relayId"},
      {"set_kill_switch", R"({"killSwitch":1})",
       "invalid args `killSwitch` for command `set_kill_switch`: invalid type: integer `1`, expected one of `off`, "
       "`while_connecting`, `persistent`"},
      {"login", "{}", "invalid args `accountNumber` for command `login`: command login missing required key accountNumber"},
      {"recovery_email_start", R"({"email":"a@example.com","locale":5})",
       "invalid args `locale` for command `recovery_email_start`: invalid type: integer `5`, expected a string"},
      {"recover_finish", R"({"email":"a@example.com"})",
       "invalid args `code` for command `recover_finish`: command recover_finish missing required key code"},
      {"open_checkout", R"({"plan":"daily","locale":"en"})",
       "invalid args `plan` for command `open_checkout`: unknown variant `daily`, expected one of `weekly`, `monthly`, "
       "`yearly`"},
      {"open_portal", R"({"flow":"x"})", "invalid args `locale` for command `open_portal`: command open_portal missing required key locale"},
      {"set_ui_locale", "{}", "invalid args `locale` for command `set_ui_locale`: command set_ui_locale missing required key locale"},
      {"open_legal", R"({"page":"terms"})", "invalid args `locale` for command `open_legal`: command open_legal missing required key locale"},
  };
  Harness h;
  for (const auto& c : cases) {
    auto a = h.call(c.name, c.args);
    ASSERT_TRUE(a.taken) << c.name;
    EXPECT_FALSE(a.outcome.ok) << c.name;
    EXPECT_EQ(a.outcome.value, c.text);
  }
  // Argument failures reach neither the service nor the browser.
  EXPECT_EQ(h.call_count(), 0u);
  EXPECT_TRUE(h.shell.opened.empty());
}

TEST(Commands, RelayIdsOutsideTheRuleNeverReachTheService) {
  Harness h;
  auto connect_with = [&](const std::string& id) {
    return h.call("connect", R"({"relayId":")" + id + R"(","killSwitch":"while_connecting","allowLan":true})");
  };
  // Each id breaks the rule of 1 to 64 bytes of lowercase letters, digits and '-': empty, 65
  // bytes, an upper-case letter, '_', bytes outside ASCII, '.', a space.
  for (std::string id : {std::string(), std::string(65, 'a'), std::string("Relay-1"), std::string("relay_1"),
                         std::string("relais-\xC3\xA9"), std::string("relay.1"), std::string("relay 1")}) {
    auto a = connect_with(id);
    EXPECT_FALSE(a.outcome.ok) << id;
    EXPECT_EQ(a.outcome.value, "invalid relay_id") << id;
  }
  EXPECT_EQ(h.call_count(), 0u);

  // 62 letters plus "-9" make 64 bytes, the longest id allowed, and they use both '-' and a digit.
  std::string longest = std::string(62, 'a') + "-9";
  auto a = connect_with(longest);
  ASSERT_TRUE(a.outcome.ok) << a.outcome.value;
  // The answer is the service's Status encoded as a command result.
  EXPECT_EQ(a.outcome.value, service_client::to_command_result(connecting_status()));
  ASSERT_EQ(h.call_count(), 1u);
  // The text while_connecting becomes the WhileConnecting mode, and allowLan true passes through
  // unchanged.
  EXPECT_EQ(h.calls[0], protocol::Call(protocol::ConnectParams{longest, protocol::KillSwitchMode::WhileConnecting, true}));
  // A key the command does not take changes nothing.
  EXPECT_TRUE(h.call("connect", R"({"relayId":"ch-1","killSwitch":"off","allowLan":false,"extra":[1]})").outcome.ok);
}

// The connection commands without a relay id build their calls, and status and disconnect pass the
// runner's texts through: an error text from the service becomes the rejection, and a result other
// than Status becomes unexpected_result.
TEST(Commands, ConnectionCommandsBuildTheirCallAndPassTheRunnersTexts) {
  Harness h;
  EXPECT_TRUE(h.call("set_kill_switch", R"({"killSwitch":"persistent"})").outcome.ok);
  // status takes no parameters, so a null argument text is accepted.
  EXPECT_TRUE(h.call("status", "null").outcome.ok);
  EXPECT_TRUE(h.call("disconnect").outcome.ok);
  ASSERT_EQ(h.call_count(), 3u);
  EXPECT_EQ(h.calls[0], protocol::Call(protocol::SetKillSwitchParams{protocol::KillSwitchMode::Persistent}));
  EXPECT_EQ(protocol::method_of(h.calls[1]), protocol::Method::Status);
  EXPECT_EQ(protocol::method_of(h.calls[2]), protocol::Method::Disconnect);

  struct Case {
    Result<protocol::RpcResult, std::string> answer;
    std::string text;
  } cases[] = {
      {err(std::string("service_unavailable")), "service_unavailable"},
      {err(std::string("not_console_session")), "not_console_session"},
      {err(std::string("service shutting down")), "service shutting down"},
      {protocol::RpcResult(protocol::TokenInfo{1, 2}), "unexpected_result"},
      {protocol::RpcResult(protocol::WgKeyInfo{"k", true}), "unexpected_result"},
  };
  for (auto& c : cases) {
    // Changed between calls; each earlier call has already been answered.
    h.answer = c.answer;
    for (auto name : {"status", "disconnect"}) {
      auto a = h.call(name);
      EXPECT_FALSE(a.outcome.ok);
      EXPECT_EQ(a.outcome.value, c.text);
    }
  }
}

// window_minimize answers "null" before invoke_handler returns and records one minimize of the
// main window; when window operations fail, window_drag rejects with a text naming the window
// label.
TEST(Commands, InlineCommandsAnswerBeforeTheDispatcherReturns) {
  Harness h;
  auto inline_call = h.call("window_minimize");
  EXPECT_TRUE(inline_call.answered_before_return);
  EXPECT_EQ(inline_call.outcome.value, "null");
  EXPECT_EQ(h.shell.window_ops, (std::vector<std::string>{"minimize main"}));
  EXPECT_TRUE(h.call("window_drag").outcome.ok);
  h.shell.window_ops_fail = true;
  auto failed = h.call("window_drag");
  EXPECT_FALSE(failed.outcome.ok);
  EXPECT_EQ(failed.outcome.value, "window not found: main");
}

// Only the exact pages terms and privacy have an address. The locale becomes a lowercased path
// prefix for pt-BR and zh-Hant, while en, a bare zh, fr-FR and an empty locale all give the page
// without a prefix.
TEST(Commands, OpenLegalBuildsTheAddressFromPageAndLocale) {
  struct Case {
    std::string_view page, locale;
    std::optional<std::string> address;
  } cases[] = {
      {"terms", "pt-BR", "https://teskal.com/pt-br/terms/"},
      {"privacy", "ZH-HANT", "https://teskal.com/zh-hant/privacy/"},
      {"privacy", "en", "https://teskal.com/privacy/"},
      {"terms", "zh", "https://teskal.com/terms/"},
      {"terms", "fr-FR", "https://teskal.com/terms/"},
      {"terms", "", "https://teskal.com/terms/"},
      {"Terms", "en", std::nullopt},
      {"terms/", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, so `opened` holds only that case's address.
    Harness h;
    auto a = h.call("open_legal", R"({"page":")" + std::string(c.page) + R"(","locale":")" + std::string(c.locale) + "\"}");
    if (c.address) {
      EXPECT_TRUE(a.outcome.ok);
      EXPECT_EQ(h.shell.opened, std::vector<std::string>{*c.address});
    } else {
      EXPECT_EQ(a.outcome.value, "browser_unavailable");
      EXPECT_TRUE(h.shell.opened.empty());
    }
  }
  // A failing opener rejects with browser_unavailable, the same text as an unknown page.
  Harness h;
  h.shell.opener_fails = true;
  EXPECT_EQ(h.call("open_legal", R"({"page":"terms","locale":"en"})").outcome.value, "browser_unavailable");
}

// fr-FR is normalised to fr and stored; de-DE, an empty locale and x are rejected as unsupported
// and leave the stored locale as it was.
TEST(Commands, SetUiLocaleStoresOnlyASupportedLocale) {
  Harness h;
  auto a = h.call("set_ui_locale", R"({"locale":"fr-FR"})");
  EXPECT_TRUE(a.outcome.ok);
  EXPECT_EQ(a.outcome.value, "null");
  EXPECT_EQ(h.state.current_locale(), "fr");
  for (auto bad : {R"({"locale":"de-DE"})", R"({"locale":""})", R"({"locale":"x"})"}) {
    auto r = h.call("set_ui_locale", bad);
    EXPECT_EQ(r.outcome.value, "unsupported_locale");
    EXPECT_EQ(h.state.current_locale(), "fr");
  }
}

// A failed hide sends no notification and does not use up the one notice; the first successful
// hide notifies and the second does not, with title and body from the current locale's catalogue.
TEST(Commands, HidingNotifiesOnceAndAFailedHideNotAtAll) {
  Harness h;
  h.shell.window_ops_fail = true;
  EXPECT_FALSE(h.call("window_hide").outcome.ok);
  EXPECT_TRUE(h.shell.notified.empty());
  h.shell.window_ops_fail = false;
  EXPECT_TRUE(h.call("window_hide").outcome.ok);
  EXPECT_TRUE(h.call("window_hide").outcome.ok);
  ASSERT_EQ(h.shell.notified.size(), 1u);
  EXPECT_EQ(h.shell.notified[0].title, translate("en", "notify.tray.title"));
  EXPECT_EQ(h.shell.notified[0].body, translate("en", "notify.tray.body"));
}

// quit_app sets the shell's exit code to 0 and makes no service call.
TEST(Commands, QuitEndsTheProgramWithZero) {
  Harness h;
  auto a = h.call("quit_app");
  EXPECT_TRUE(a.outcome.ok);
  EXPECT_EQ(h.shell.exit_code, 0);
  EXPECT_EQ(h.call_count(), 0u);
}

// Without account commands added, login has no body and rejects with internal. A body placed in
// blocking_commands receives its arguments in parameter order, with a null locale read as an empty
// optional, and it runs on a thread other than the test's.
TEST(Commands, BodiesThatLiveElsewhereGetTheirArgumentsOrRejectWithInternal) {
  Harness h;
  EXPECT_EQ(h.call("login", R"({"accountNumber":"1234123412341234"})").outcome.value, "internal");
  std::vector<ArgValue> seen;
  std::thread::id ran_on;
  h.app.blocking_commands["recovery_email_start"] = [&](const std::vector<ArgValue>& args) {
    seen = args;
    ran_on = std::this_thread::get_id();
    return CallOutcome::rejected("invalid_email");
  };
  auto a = h.call("recovery_email_start", R"({"email":"a@example.com","locale":null})");
  EXPECT_EQ(a.outcome.value, "invalid_email");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "a@example.com");
  EXPECT_EQ(seen[1].text, std::nullopt);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Whatever a body throws (a standard exception, an int or a plain struct), the dispatcher answers
// internal and still answers the next call; the same holds when the service caller itself throws.
TEST(Commands, ABodyThatThrowsAnythingGivesInternalAndTheNextCommandIsAnswered) {
  struct NotAnException {};
  const std::function<void()> throws[] = {
      [] { throw std::runtime_error("standard"); },
      [] { throw 42; },
      [] { throw NotAnException{}; },
  };
  Harness h;
  for (std::size_t i = 0; i < std::size(throws); ++i) {
    h.app.blocking_commands["subscription"] = [&](const std::vector<ArgValue>&) -> CallOutcome {
      throws[i]();
      return CallOutcome::resolved("null");
    };
    auto a = h.call("subscription");
    EXPECT_FALSE(a.outcome.ok) << i;
    EXPECT_EQ(a.outcome.value, "internal") << i;
  }
  h.app.blocking_commands["subscription"] = [](const std::vector<ArgValue>&) { return CallOutcome::resolved("1"); };
  EXPECT_EQ(h.call("subscription").outcome.value, "1");

  // The same for a service call that throws.
  h.app.rpc = [](protocol::Call) -> Result<protocol::RpcResult, std::string> { throw 42; };
  for (const char* name : {"status", "disconnect"}) {
    auto a = h.call(name);
    EXPECT_FALSE(a.outcome.ok) << name;
    EXPECT_EQ(a.outcome.value, "internal") << name;
  }
}

}  // namespace
}  // namespace teskal::ui::desktop
