/*
 * Tests status_hook against a recording shell: which state changes raise a notification, what the
 * page is sent and in what order, and the locale of the texts. Each Harness is fresh, starting in
 * "en" with no last status and the delivered flag clear. feed() passes each status through
 * status_hook as the watcher would.
 */
#include <gtest/gtest.h>

#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/program/status_hook.hpp"
#include "apps/windows/program/testing/recording_shell.hpp"
#include "apps/windows/service_client/client_codec.hpp"

namespace teskal::ui::desktop {
namespace {

using S = protocol::ConnState;
using testing::RecordingShell;

// A status in the given state with an optional reason and every other field left default, so two
// calls with the same arguments compare equal.
protocol::Status status_in(S state, std::optional<std::string> reason = std::nullopt) {
  protocol::Status s;
  s.state = state;
  s.reason = std::move(reason);
  return s;
}

struct Harness {
  RecordingShell shell;
  UiState state{"en"};
  rt::Runtime runtime{0};
  DesktopApp app{shell, state, runtime, nullptr};
  bool delivered = false;
  void feed(protocol::Status s) { status_hook(app, delivered, std::move(s)); }
};

TEST(StatusHook, NotificationsPerTransition) {
  struct Case {
    std::vector<S> states;
    std::vector<std::string_view> titles;  // keys of the notifications, in order
  } cases[] = {
      {{S::Connecting, S::Connected}, {"notify.connected.title"}},
      {{S::Connected, S::Reconnecting}, {}},
      {{S::Reconnecting, S::Connected}, {"notify.connected.title"}},
      {{S::Connected, S::Idle}, {"notify.disconnected.title"}},
      {{S::Connecting, S::Idle}, {}},
      {{S::Failed, S::Idle}, {}},
      {{S::Blocking, S::Idle}, {"notify.disconnected.title"}},
      {{S::Reconnecting, S::Idle}, {"notify.disconnected.title"}},
      {{S::Connected, S::Blocking}, {"notify.blocking.title"}},
      {{S::Connecting, S::Failed}, {"notify.failed.title"}},
      {{S::Idle, S::Connecting}, {}},
      {{S::Connected}, {}},  // the first status of the process
      {{S::Idle, S::Connecting, S::Connected, S::Reconnecting, S::Connected, S::Idle},
       {"notify.connected.title", "notify.connected.title", "notify.disconnected.title"}},
  };
  for (const auto& c : cases) {
    Harness h;
    for (auto s : c.states) h.feed(status_in(s));
    std::vector<RecordingShell::Notified> expected;
    for (auto title : c.titles) {
      std::string key(title);
      // "notify.connected.title" loses its last five characters, "title", and gets "body", giving
      // "notify.connected.body".
      auto body = key.substr(0, key.size() - 5) + "body";
      // Expected texts go through the same translate() as the code, so the test holds whatever
      // English texts are compiled in.
      expected.push_back({translate("en", key), translate("en", body)});
    }
    EXPECT_EQ(h.shell.notified, expected) << c.states.size() << " states ending " << protocol::name(c.states.back());
    // The last status kept is always the last one fed, whether or not it raised a notification.
    EXPECT_EQ(h.state.last_status(), status_in(c.states.back()));
  }
}

TEST(StatusHook, FirstStatusAnnouncesTheServiceThenEveryStatusReachesThePage) {
  Harness h;
  auto first = status_in(S::Connected);
  h.feed(first);
  h.feed(status_in(S::Failed, "relay_unreachable"));
  h.feed(status_in(S::Failed, "tunnel_lost"));  // same state, other reason: no notification, still delivered
  h.feed(status_in(S::Failed, "tunnel_lost"));
  EXPECT_TRUE(h.delivered);
  std::vector<RecordingShell::Emitted> expected = {
      {"teskal://service", "true"},
      {"teskal://status", service_client::status_to_json(first)},
      {"teskal://status", service_client::status_to_json(status_in(S::Failed, "relay_unreachable"))},
      {"teskal://status", service_client::status_to_json(status_in(S::Failed, "tunnel_lost"))},
      {"teskal://status", service_client::status_to_json(status_in(S::Failed, "tunnel_lost"))},
  };
  // The service is announced once, and every status, repeated ones too, is emitted.
  EXPECT_EQ(h.shell.emitted, expected);
  // Connected→Failed is the only change of state among the four; Failed→Failed twice raises
  // nothing.
  EXPECT_EQ(h.shell.notified.size(), 1u);  // connected -> failed

  // A new connection of the watcher announces the service again; the last status is kept across it, so a
  // service that comes back idle after going away while connected counts as a disconnect.
  h.delivered = false;
  h.feed(status_in(S::Connected));
  h.delivered = false;
  h.feed(status_in(S::Idle));
  // Index 5: one service event and four statuses came before, so the reset flag re-announces the
  // service right ahead of the new status.
  EXPECT_EQ(h.shell.emitted[5], (RecordingShell::Emitted{"teskal://service", "true"}));
  EXPECT_EQ(h.shell.notified.back().title, translate("en", "notify.disconnected.title"));
  // Reporting the service unreachable is a separate call that appends "false" without touching the
  // status.
  EXPECT_TRUE(emit_service_state(h.app, false));
  EXPECT_EQ(h.shell.emitted.back(), (RecordingShell::Emitted{"teskal://service", "false"}));
}

// Showing a notification waits for the desktop's notification server; the page must not wait with it.
TEST(StatusHook, ThePageHearsOfTheStatusBeforeTheNotificationIsShown) {
  Harness h;
  h.feed(status_in(S::Connecting));
  // Clears what the Connecting status recorded, leaving only the Connected transition.
  h.shell.sequence.clear();
  h.feed(status_in(S::Connected));
  std::vector<std::string> expected = {"emit teskal://status", "notify " + translate("en", "notify.connected.title")};
  EXPECT_EQ(h.shell.sequence, expected);
}

TEST(StatusHook, NotificationsUseTheCurrentUiLocale) {
  Harness h;
  // Set before the transition, so the texts are read in "ja" when the notification is raised.
  h.state.set_current_locale("ja");
  h.feed(status_in(S::Connecting));
  h.feed(status_in(S::Connected));
  ASSERT_EQ(h.shell.notified.size(), 1u);
  EXPECT_EQ(h.shell.notified[0].title, translate("ja", "notify.connected.title"));
}

}  // namespace
}  // namespace teskal::ui::desktop
