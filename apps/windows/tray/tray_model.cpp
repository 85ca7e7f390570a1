/*
 * Turns the connection status into what the tray shows and does, without any toolkit. It produces
 * text keys for the menu and tooltip, picks the icon with a window-icon fallback, decides what a
 * menu choice does, and reads the taskbar theme from a registry value. Each function takes the
 * last status as an optional, and the tooltip treats none as disconnected. The indicator is
 * reached only through TrayIndicator, and its results are ignored.
 */
#include "apps/windows/tray/tray_model.hpp"

#include "apps/windows/program/ui_state.hpp"

namespace teskal::ui::desktop {

namespace {

using protocol::ConnState;

std::string_view tooltip_key(const std::optional<protocol::Status>& s) {
  if (!s) return "tray.tooltip.disconnected";
  switch (s->state) {
    case ConnState::Idle:
    case ConnState::Failed:
      // An idle or failed connection whose firewall is still active is reported as blocked rather
      // than disconnected.
      return s->firewall_active ? "tray.tooltip.blocked" : "tray.tooltip.disconnected";
    case ConnState::Connecting:
    case ConnState::Reconnecting:
      return "tray.tooltip.connecting";
    case ConnState::Connected:
      return "tray.tooltip.connected";
    case ConnState::Blocking:
      return "tray.tooltip.blocking";
  }
  // Reached only for a state outside the listed ones.
  return "tray.tooltip.disconnected";
}

// The window icon of the smallest size not below `size`, else the largest; none without window icons.
const TrayIconImage* window_icon_for(std::span<const TrayIconImage> window_icons, int size) {
  const TrayIconImage* best = nullptr;
  for (const auto& i : window_icons) {
    if (!best) {
      best = &i;
      continue;
    }
    bool fits = i.size >= size, best_fits = best->size >= size;
    // A fitting icon beats one that does not fit. Among fitting ones the smaller wins, and among
    // the rest the larger wins: with sizes 16, 32 and 48, size 24 picks 32 and size 64 picks 48.
    bool better = fits != best_fits ? fits : (fits ? i.size < best->size : i.size > best->size);
    if (better) best = &i;
  }
  return best;
}

}  // namespace

TrayTextKeys tray_text_keys(const std::optional<protocol::Status>& last_status) {
  return {"tray.open", is_active(last_status) ? "tray.disconnect" : "tray.connect", "tray.quit", tooltip_key(last_status)};
}

std::vector<TrayMenuItem> tray_menu_items(const std::function<std::string(std::string_view key)>& translate) {
  auto keys = tray_text_keys(std::nullopt);
  // The empty item in the middle has an empty id and so is the separator.
  return {{std::string(kTrayOpenItem), translate(keys.open)},
          {std::string(kTrayToggleItem), translate(keys.toggle)},
          {},
          {std::string(kTrayQuitItem), translate(keys.quit)}};
}

void show_tray_texts(TrayIndicator& tray, const std::optional<protocol::Status>& last_status,
                     const std::function<std::string(std::string_view key)>& translate) {
  auto keys = tray_text_keys(last_status);
  (void)tray.set_item_text(kTrayOpenItem, translate(keys.open));
  (void)tray.set_item_text(kTrayToggleItem, translate(keys.toggle));
  (void)tray.set_item_text(kTrayQuitItem, translate(keys.quit));
  (void)tray.set_tooltip(translate(keys.tooltip));
}

void show_tray_icon(TrayIndicator& tray, const std::optional<protocol::Status>& last_status, bool light_theme,
                    double scale_factor, std::span<const TrayIconImage> window_icons) {
  bool connected = last_status && last_status->state == ConnState::Connected;
  const auto& image = tray_icon_for(light_theme, connected, scale_factor);
  // Left alone, the tray would go on showing the previous state's image.
  if (!tray.set_icon(image)) {
    // The window icon is chosen by the size the tray image would have had.
    if (const auto* fallback = window_icon_for(window_icons, image.size)) (void)tray.set_icon(*fallback);
  }
}

TrayMenuAction tray_menu_action(std::string_view item_id, const std::optional<protocol::Status>& last_status) {
  TrayMenuAction a;
  if (item_id == kTrayOpenItem) {
    a.show_window = true;
  } else if (item_id == kTrayToggleItem) {
    // Disconnecting needs no window; connecting may need the page's questions.
    a.show_window = !is_active(last_status);
    a.emit = kTrayToggleEvent;
  } else if (item_id == kTrayQuitItem) {
    // While a connection is active, quitting is handed to the page with the window shown, and the
    // program does not exit here.
    if (is_active(last_status)) {
      a.show_window = true;
      a.emit = kTrayQuitEvent;
    } else {
      a.exit_code = 0;
    }
  }
  return a;
}

bool light_theme_from_value(const std::optional<RegistryValue>& value) {
  // A missing value, or one of any other length, counts as dark.
  if (!value || value->bytes.size() != 4) return false;
  if (value->type != kRegDword && value->type != kRegDwordBigEndian) return false;
  // Any non-zero byte makes a non-zero number in either byte order.
  for (char b : value->bytes)
    if (b != 0) return true;
  return false;
}

}  // namespace teskal::ui::desktop
