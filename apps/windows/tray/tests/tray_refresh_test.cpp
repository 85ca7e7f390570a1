// The tray inside the desktop application: built by the setup step, following the status, the locale, the
// theme and the scale, and its menu choices, through a recording shell and a recording indicator.

#include "apps/windows/tray/tray_refresh.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "apps/windows/commands/commands.hpp"
#include "apps/windows/program/main_window.hpp"
#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/program/status_hook.hpp"
#include "apps/windows/tray/testing/recording_indicator.hpp"
#include "apps/windows/program/testing/recording_shell.hpp"

namespace teskal::ui::desktop {
namespace {

using S = protocol::ConnState;
using testing::RecordingIndicator;
using testing::RecordingShell;

// Builds a status with just the state and the firewall flag, leaving every other field at its
// default.
protocol::Status status_in(S state, bool firewall = false) {
  protocol::Status s;
  s.state = state;
  s.firewall_active = firewall;
  return s;
}

// Wires a recording shell, UI state and a one-thread runtime into a real DesktopApp. The recording
// indicator stands in for the system tray, so tests can read back its texts, tooltip and icon.
struct Harness {
  RecordingShell shell;
  UiState state{"en"};
  rt::Runtime runtime{1};
  // Declared after shell, state and runtime, so those members are already constructed when the app
  // takes them.
  DesktopApp app{shell, state, runtime, nullptr};
  std::shared_ptr<RecordingIndicator> tray = std::make_shared<RecordingIndicator>();
  // Filled by `setup` with the TraySetup that setup_tray passed to the factory, so tests can
  // inspect the menu, the tooltip and the on_menu callback.
  std::optional<TraySetup> asked;
  bool delivered = false;

  // Hands setup_tray a factory that records its request and returns the shared recording
  // indicator, so the app and the test observe the same object.
  Result<void, Error> setup(std::span<const TrayIconImage> window_icons = {}) {
    return setup_tray(app, [this](TraySetup s) -> Result<std::shared_ptr<TrayIndicator>, Error> {
      asked = std::move(s);
      return std::shared_ptr<TrayIndicator>(tray);
    }, window_icons);
  }
  // Feeds a status through the same hook the application uses, carrying the harness's `delivered`
  // flag across calls.
  void feed(protocol::Status s) { status_hook(app, delivered, std::move(s)); }
  // Runs a named command through the app's handler as the page would. The resolver ignores the
  // outcome, and the assertion only requires that a handler accepted the name.
  void call_inline(std::string_view name, std::string_view args) {
    auto resolver = std::make_shared<shell::CallResolver>([](shell::CallOutcome) {});
    shell::CommandCall c{std::string(name), std::string(args), "main", resolver};
    ASSERT_TRUE(invoke_handler(app, c));
  }
};

// With the French locale, a light taskbar and scale 1.5, setup must produce a French menu and
// tooltip. It must also set the light "off" icon at 1.5 × 16 = 24 pixels.
TEST(TrayInTheApp, SetupBuildsTheMenuInTheLocaleThenTheIconAndTexts) {
  Harness h;
  h.state.set_current_locale("fr");
  h.tray->light = true;
  h.shell.scale = 1.5;
  ASSERT_TRUE(h.setup());
  ASSERT_TRUE(h.asked);
  ASSERT_EQ(h.asked->menu.size(), 4u);
  EXPECT_EQ(h.asked->menu[0].text, translate("fr", "tray.open"));
  EXPECT_EQ(h.asked->menu[1].text, translate("fr", "tray.connect"));
  EXPECT_TRUE(h.asked->menu[2].separator());
  EXPECT_EQ(h.asked->menu[3].text, translate("fr", "tray.quit"));
  EXPECT_EQ(h.asked->tooltip, translate("fr", "tray.tooltip.disconnected"));
  EXPECT_EQ(h.tray->icon, "light-off-24");
  EXPECT_EQ(h.tray->texts["toggle"], translate("fr", "tray.connect"));
  EXPECT_EQ(h.tray->tooltip, translate("fr", "tray.tooltip.disconnected"));
  // The menu's choices reach the application.
  h.asked->on_menu("open");
  // "open" shows, unminimizes and focuses the main window, in that order.
  EXPECT_EQ(h.shell.window_ops, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

// When the tray's own image fails to decode, the expectations fit taking the smallest window icon
// at least as large as the wanted size, else the largest one available. At scale 2.0 the wanted
// size is 32, so program-48 is chosen over the closer program-24. With only program-16 it is
// program-16, and with no window icons the tray shows nothing.
TEST(TrayInTheApp, AnImageThatCannotBeDecodedGivesWayToTheWindowIcon) {
  // Only a short prefix of a PNG. Whether decoding fails is decided by the recording indicator's
  // undecodable list, not by these bytes.
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  const TrayIconImage window_icons[] = {
      {false, false, 16, "program-16", png},
      {false, false, 48, "program-48", png},
      {false, false, 24, "program-24", png}};
  struct Case {
    double scale;
    std::span<const TrayIconImage> window_icons;
    std::string icon;  // what the tray shows; empty: nothing
  } cases[] = {
      {2.0, window_icons, "program-48"},
      {1.5, window_icons, "program-24"},
      {1.0, window_icons, "program-16"},
      {2.0, std::span(window_icons, 1), "program-16"},
      {1.0, {}, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.shell.scale = c.scale;
    // Every dark "off" size is marked undecodable, so whatever the scale, the tray's own image
    // fails. No status is known and the theme defaults to dark.
    h.tray->undecodable = {"dark-off-16", "dark-off-24", "dark-off-32"};
    ASSERT_TRUE(setup_tray(h.app, [&](TraySetup) -> Result<std::shared_ptr<TrayIndicator>, Error> {
      return std::shared_ptr<TrayIndicator>(h.tray);
    }, c.window_icons));
    EXPECT_EQ(h.tray->icon, c.icon) << c.scale;
  }
}

// The fallback must be re-evaluated on each refresh, not only at setup. Once the status returns to
// Idle, the decodable dark-off-32 is used again.
TEST(TrayInTheApp, EveryRefreshGivesWayToTheWindowIcon) {
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  const TrayIconImage window_icons[] = {{false, false, 16, "program-16", png}, {false, false, 32, "program-32", png}};
  Harness h;
  h.tray->undecodable = {"dark-on-16", "dark-on-32"};
  ASSERT_TRUE(h.setup(window_icons));
  EXPECT_EQ(h.tray->icon, "dark-off-16");
  // Left as it was, the tray would go on showing "off" while connected.
  h.feed(status_in(S::Connected));
  EXPECT_EQ(h.tray->icon, "program-16");
  h.shell.scale = 2.0;
  on_window_event(h.app, shell::kMainWindow, shell::WindowEvent::ScaleFactorChanged);
  EXPECT_EQ(h.tray->icon, "program-32");
  h.feed(status_in(S::Idle));
  EXPECT_EQ(h.tray->icon, "dark-off-32");
}

TEST(TrayInTheApp, ATrayThatCannotBeBuiltFailsTheSetup) {
  Harness h;
  auto r = setup_tray(h.app, [](TraySetup) -> Result<std::shared_ptr<TrayIndicator>, Error> {
    // The factory's error must come back from setup_tray unchanged.
    return err(Error("the tray icon cannot be built"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the tray icon cannot be built");
}

// Status arriving before setup must be remembered but must not touch the indicator.
TEST(TrayInTheApp, RefreshesBeforeSetupChangeNothing) {
  Harness h;
  h.feed(status_in(S::Connected));
  refresh_tray_texts(h.app);
  refresh_tray_icon(h.app);
  // Neither texts nor icon reached the indicator, even though a status and two explicit refreshes
  // came first.
  EXPECT_TRUE(h.tray->texts.empty());
  EXPECT_EQ(h.tray->icon_changes, 0);
  // Set up later, the tray starts from the status already known.
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.tray->texts["toggle"], translate("en", "tray.disconnect"));
  EXPECT_EQ(h.tray->tooltip, translate("en", "tray.tooltip.connected"));
}

TEST(TrayInTheApp, FollowsStatusLocaleThemeAndScale) {
  Harness h;
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.tray->icon, "dark-off-16");

  h.feed(status_in(S::Connected));
  EXPECT_EQ(h.tray->icon, "dark-on-16");
  EXPECT_EQ(h.tray->texts["toggle"], translate("en", "tray.disconnect"));
  EXPECT_EQ(h.tray->tooltip, translate("en", "tray.tooltip.connected"));

  // Switching locale through the page's command must re-render every tray text in Japanese at
  // once.
  h.call_inline("set_ui_locale", R"({"locale":"ja"})");
  EXPECT_EQ(h.tray->texts["open"], translate("ja", "tray.open"));
  EXPECT_EQ(h.tray->texts["toggle"], translate("ja", "tray.disconnect"));
  EXPECT_EQ(h.tray->tooltip, translate("ja", "tray.tooltip.connected"));

  // Switching the taskbar theme or moving to a monitor with another scale changes the icon at once.
  h.tray->light = true;
  on_window_event(h.app, shell::kMainWindow, shell::WindowEvent::ThemeChanged);
  EXPECT_EQ(h.tray->icon, "light-on-16");
  h.shell.scale = 2.0;
  on_window_event(h.app, shell::kMainWindow, shell::WindowEvent::ScaleFactorChanged);
  EXPECT_EQ(h.tray->icon, "light-on-32");
  // With no main window, the icon falls back to 16 pixels even though the shell still reports 2.0.
  h.shell.window_exists = false;
  refresh_tray_icon(h.app);
  EXPECT_EQ(h.tray->icon, "light-on-16");

  h.feed(status_in(S::Blocking, true));
  EXPECT_EQ(h.tray->icon, "light-off-16");
  EXPECT_EQ(h.tray->tooltip, translate("ja", "tray.tooltip.blocking"));
  // Failed with the firewall on turns the toggle back to "connect" and the tooltip to "blocked".
  h.feed(status_in(S::Failed, true));
  EXPECT_EQ(h.tray->texts["toggle"], translate("ja", "tray.connect"));
  EXPECT_EQ(h.tray->tooltip, translate("ja", "tray.tooltip.blocked"));
}

TEST(TrayInTheApp, EveryStatusKeepsTheDisplaysScale) {
  Harness h;
  h.shell.scale = 2.0;
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.tray->icon, "dark-off-32");
  // Statuses arrive on the watcher's thread; the icon follows them with the scale read on the window's.
  std::thread([&] { h.feed(status_in(S::Connected)); }).join();
  h.shell.run_posted();
  EXPECT_EQ(h.tray->icon, "dark-on-32");
  std::thread([&] { h.feed(status_in(S::Idle)); }).join();
  h.shell.run_posted();
  EXPECT_EQ(h.tray->icon, "dark-off-32");
}

TEST(TrayInTheApp, MenuChoices) {
  const std::vector<std::string> shown = {"show main", "unminimize main", "focus main"};
  struct Row {
    const char* id;
    std::optional<S> state;
    bool shows;
    std::vector<RecordingShell::Emitted> emitted;
    std::optional<int> exit;
  } rows[] = {
      {"open", std::nullopt, true, {}, std::nullopt},
      {"toggle", std::nullopt, true, {{"teskal://tray-toggle", "null"}}, std::nullopt},
      {"toggle", S::Connected, false, {{"teskal://tray-toggle", "null"}}, std::nullopt},
      {"quit", std::nullopt, false, {}, 0},
      {"quit", S::Failed, false, {}, 0},
      {"quit", S::Blocking, true, {{"teskal://tray-quit", "null"}}, std::nullopt},
      {"other", S::Connected, false, {}, std::nullopt},
  };
  for (const auto& r : rows) {
    Harness h;
    bool delivered = false;
    // Uses a local `delivered` flag, since each row has its own harness and feeds at most one
    // status.
    if (r.state) status_hook(h.app, delivered, status_in(*r.state));
    // Clears whatever the status hook emitted, so only what the menu choice emits is compared.
    h.shell.emitted.clear();
    on_tray_menu_event(h.app, r.id);
    EXPECT_EQ(h.shell.window_ops, r.shows ? shown : std::vector<std::string>{}) << r.id;
    EXPECT_EQ(h.shell.emitted, r.emitted) << r.id;
    EXPECT_EQ(h.shell.exit_code, r.exit) << r.id;
  }
  // Without a main window the toggle still reaches the page.
  Harness h;
  h.shell.window_exists = false;
  on_tray_menu_event(h.app, "toggle");
  EXPECT_TRUE(h.shell.window_ops.empty());
  EXPECT_EQ(h.shell.emitted, (std::vector<RecordingShell::Emitted>{{"teskal://tray-toggle", "null"}}));
}

}  // namespace
}  // namespace teskal::ui::desktop
