/*
 * Tests the pure tray model, with no window or shell involved: which menu, texts, tooltip and icon
 * follow from a connection status and a theme, and which action a menu choice leads to. Texts go
 * through `bracket`, so every expectation names a translation key rather than one language's
 * words. The icon tests pin down size selection from a display scale, including non-finite and
 * non-positive scales, and check that each bundled image is a square 8-bit RGBA PNG. The last test
 * reads the light or dark theme from a raw registry value of each type and length.
 */
#include "apps/windows/tray/tray_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "apps/windows/tray/testing/recording_indicator.hpp"

namespace teskal::ui::desktop {
namespace {

using protocol::ConnState;
using protocol::Status;
using testing::RecordingIndicator;

// Builds a status with only the state and the firewall flag set, so each table row differs from
// another in just those two fields.
std::optional<Status> status(ConnState s, bool firewall = false) {
  Status st;
  st.state = s;
  st.firewall_active = firewall;
  return st;
}

// Texts are shown as "<key>" so a row names keys, not one language's words.
std::string bracket(std::string_view key) { return "<" + std::string(key) + ">"; }

// The rows show the rules: toggle reads "connect" only with no status, Idle or Failed, and
// "disconnect" otherwise. The blocked tooltip appears only for Idle or Failed with the firewall
// on, so Reconnecting with the firewall on still reads "connecting". The icon is "on" only when
// Connected.
TEST(TrayModel, TextsTooltipAndIconFollowTheStatusAndTheTheme) {
  struct Row {
    const char* name;
    std::optional<Status> status;
    const char* toggle;
    const char* tooltip;
    const char* icon_light;  // at scale 1
    const char* icon_dark;
  } rows[] = {
      {"no status yet", std::nullopt, "tray.connect", "tray.tooltip.disconnected", "light-off-16", "dark-off-16"},
      {"idle", status(ConnState::Idle), "tray.connect", "tray.tooltip.disconnected", "light-off-16", "dark-off-16"},
      {"idle, firewall on", status(ConnState::Idle, true), "tray.connect", "tray.tooltip.blocked", "light-off-16", "dark-off-16"},
      {"failed", status(ConnState::Failed), "tray.connect", "tray.tooltip.disconnected", "light-off-16", "dark-off-16"},
      {"failed, firewall on", status(ConnState::Failed, true), "tray.connect", "tray.tooltip.blocked", "light-off-16", "dark-off-16"},
      {"connecting", status(ConnState::Connecting), "tray.disconnect", "tray.tooltip.connecting", "light-off-16", "dark-off-16"},
      {"reconnecting", status(ConnState::Reconnecting, true), "tray.disconnect", "tray.tooltip.connecting", "light-off-16", "dark-off-16"},
      {"connected", status(ConnState::Connected, true), "tray.disconnect", "tray.tooltip.connected", "light-on-16", "dark-on-16"},
      {"blocking", status(ConnState::Blocking, true), "tray.disconnect", "tray.tooltip.blocking", "light-off-16", "dark-off-16"},
  };
  // Each row gets a fresh indicator, so nothing left over from a previous row can satisfy an
  // expectation.
  for (const auto& r : rows) {
    RecordingIndicator tray;
    show_tray_texts(tray, r.status, bracket);
    EXPECT_EQ(tray.texts["open"], "<tray.open>") << r.name;
    EXPECT_EQ(tray.texts["toggle"], bracket(r.toggle)) << r.name;
    EXPECT_EQ(tray.texts["quit"], "<tray.quit>") << r.name;
    EXPECT_EQ(tray.tooltip, bracket(r.tooltip)) << r.name;
    // Exactly three texts: the separator in the menu gets none.
    EXPECT_EQ(tray.texts.size(), 3u) << r.name;
    // The third argument selects the light theme. Scale 1.0 maps to the 16-pixel image, hence the
    // "-16" suffix in every row.
    show_tray_icon(tray, r.status, true, 1.0);
    EXPECT_EQ(tray.icon, r.icon_light) << r.name;
    show_tray_icon(tray, r.status, false, 1.0);
    EXPECT_EQ(tray.icon, r.icon_dark) << r.name;
  }
}

// The separator sits at index 2, between toggle and quit. Toggle starts as "connect" because the
// menu is built before any status is known.
TEST(TrayModel, MenuHasThreeItemsAndASeparatorBeforeQuit) {
  auto items = tray_menu_items(bracket);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, "open");
  EXPECT_EQ(items[0].text, "<tray.open>");
  EXPECT_EQ(items[1].id, "toggle");
  EXPECT_EQ(items[1].text, "<tray.connect>");
  EXPECT_TRUE(items[2].separator());
  EXPECT_EQ(items[3].id, "quit");
  EXPECT_EQ(items[3].text, "<tray.quit>");
}

// Sizes come only from 16, 20, 24 and 32, and ties round up: 1.125 gives 18, equally far from 16
// and 20, so 20. 1.75 gives 28, equally far from 24 and 32, so 32. 3.0 gives 48, capped at 32.
// NaN, infinities, zero and negative scales all fall back to 16.
TEST(TrayModel, IconSizeIsTheNearestToSixteenTimesTheScale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double scale;
    int size;
  } rows[] = {{1.0, 16}, {1.25, 20}, {1.5, 24},  {2.0, 32},  {3.0, 32},  {0.5, 16}, {1.125, 20},
              {1.75, 32}, {0.0, 16}, {-1.0, 16}, {-2.0, 16}, {nan, 16},  {inf, 16}, {-inf, 16}};
  for (const auto& r : rows) {
    EXPECT_EQ(tray_icon_size(r.scale), r.size) << r.scale;
    for (bool light : {true, false})
      for (bool on : {true, false}) {
        // For every scale, every theme and on/off pair must return an image whose fields match the
        // request.
        const auto& image = tray_icon_for(light, on, r.scale);
        EXPECT_EQ(image.size, r.size);
        EXPECT_EQ(image.light, light);
        EXPECT_EQ(image.on, on);
      }
  }
}

// Four sizes times two themes times on/off makes 16 combinations, and the set requires 16 distinct
// names.
TEST(TrayModel, SixteenDistinctSquareRgbaImages) {
  std::set<std::string_view> names;
  for (const auto& image : tray_icon_images()) {
    names.insert(image.name);
    const auto& png = image.png;
    // 33 bytes covers the 8-byte signature plus a complete IHDR chunk (length, type, 13 data bytes
    // and CRC), so every offset read below is in range.
    ASSERT_GE(png.size(), 33u) << image.name;
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin())) << image.name;
    // PNG stores integers big-endian, so the bytes are assembled most significant first.
    auto be32 = [&](std::size_t at) {
      return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    EXPECT_EQ(be32(16), std::uint32_t(image.size)) << image.name;  // IHDR width
    EXPECT_EQ(be32(20), std::uint32_t(image.size)) << image.name;  // IHDR height
    EXPECT_EQ(png[24], 8) << image.name;                            // bit depth
    EXPECT_EQ(png[25], 6) << image.name;                            // RGBA
  }
  EXPECT_EQ(names.size(), 16u);
}

// The fields are: whether to show the main window, which event to emit, and which exit code to
// use. Quit exits with 0 only when nothing is running (no status, Idle or Failed); otherwise it
// shows the window and emits the quit event.
TEST(TrayModel, MenuChoicesFollowTheStatus) {
  const TrayMenuAction show{true, std::nullopt, std::nullopt};
  const TrayMenuAction show_toggle{true, kTrayToggleEvent, std::nullopt};
  const TrayMenuAction toggle_only{false, kTrayToggleEvent, std::nullopt};
  const TrayMenuAction show_quit{true, kTrayQuitEvent, std::nullopt};
  const TrayMenuAction exit0{false, std::nullopt, 0};
  const TrayMenuAction nothing{};
  struct Row {
    const char* id;
    std::optional<Status> status;
    TrayMenuAction action;
  } rows[] = {
      {"open", std::nullopt, show},
      {"open", status(ConnState::Connected), show},
      {"toggle", std::nullopt, show_toggle},
      {"toggle", status(ConnState::Idle), show_toggle},
      {"toggle", status(ConnState::Failed, true), show_toggle},
      {"toggle", status(ConnState::Connecting), toggle_only},
      {"toggle", status(ConnState::Connected), toggle_only},
      {"toggle", status(ConnState::Blocking, true), toggle_only},
      {"quit", std::nullopt, exit0},
      {"quit", status(ConnState::Idle), exit0},
      {"quit", status(ConnState::Failed, true), exit0},
      {"quit", status(ConnState::Reconnecting), show_quit},
      {"quit", status(ConnState::Blocking, true), show_quit},
      {"quit", status(ConnState::Connected), show_quit},
      {"separator", std::nullopt, nothing},
      {"Quit", std::nullopt, nothing},
      {"", std::nullopt, nothing},
  };
  // Ids are matched case-sensitively: "Quit", "separator" and the empty id all give the empty
  // action.
  for (const auto& r : rows)
    EXPECT_EQ(tray_menu_action(r.id, r.status), r.action) << r.id << " " << (r.status ? int(r.status->state) : -1);
}

// Only a DWORD of exactly four bytes counts, read little-endian or big-endian by its type. Any
// nonzero value, such as 256, means light. Strings, other types and wrong lengths all read as
// dark, as does an absent value.
TEST(TrayModel, ThemeFromTheStoredValue) {
  struct Row {
    const char* name;
    std::optional<RegistryValue> value;
    bool light;
  } rows[] = {
      {"absent", std::nullopt, false},
      {"dword 1", RegistryValue{kRegDword, std::string("\x01\x00\x00\x00", 4)}, true},
      {"dword 0", RegistryValue{kRegDword, std::string("\x00\x00\x00\x00", 4)}, false},
      {"dword 256", RegistryValue{kRegDword, std::string("\x00\x01\x00\x00", 4)}, true},
      {"big-endian 1", RegistryValue{kRegDwordBigEndian, std::string("\x00\x00\x00\x01", 4)}, true},
      {"big-endian 0", RegistryValue{kRegDwordBigEndian, std::string("\x00\x00\x00\x00", 4)}, false},
      {"string \"1\"", RegistryValue{kRegSz, std::string("\x31\x00\x00\x00", 4)}, false},
      {"binary", RegistryValue{3, std::string("\x01\x00\x00\x00", 4)}, false},
      {"qword 1", RegistryValue{11, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8)}, false},
      {"dword of 3 bytes", RegistryValue{kRegDword, std::string("\x01\x00\x00", 3)}, false},
      {"dword of 8 bytes", RegistryValue{kRegDword, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8)}, false},
      {"empty", RegistryValue{kRegDword, std::string("", 0)}, false},
  };
  // The row name is streamed with each check so that a failure points to its case.
  for (const auto& r : rows) EXPECT_EQ(light_theme_from_value(r.value), r.light) << r.name;
}

}  // namespace
}  // namespace teskal::ui::desktop
