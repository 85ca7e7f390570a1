#pragma once
// What the tray shows and does, apart from any toolkit: the menu's items and their text keys, the tooltip by
// status, the icon by status, theme and scale, what a menu choice does, and the taskbar theme as Windows
// stores it. The indicator that shows it is behind TrayIndicator.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/tray/tray_indicator.hpp"
#include "protocol/rpc_model.hpp"

namespace teskal::ui::desktop {

inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTrayToggleItem = "toggle";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kTrayToggleEvent = "teskal://tray-toggle";
inline constexpr std::string_view kTrayQuitEvent = "teskal://tray-quit";

// The text keys of the three items and of the tooltip for the last status (none before the first).
struct TrayTextKeys {
  std::string_view open;
  std::string_view toggle;
  std::string_view quit;
  std::string_view tooltip;
};
TrayTextKeys tray_text_keys(const std::optional<protocol::Status>& last_status);

// The menu in its order (a separator before "quit"), with the texts of the first status-less view.
std::vector<TrayMenuItem> tray_menu_items(const std::function<std::string(std::string_view key)>& translate);

// Sets the item texts and the tooltip for the status; each failure is ignored.
void show_tray_texts(TrayIndicator& tray, const std::optional<protocol::Status>& last_status,
                     const std::function<std::string(std::string_view key)>& translate);
// Sets the icon for the status, the theme and the scale ("on" only while connected). When its image cannot be
// decoded, the one of `window_icons` (the program's window icon in its sizes) nearest in size is shown
// instead; a failure is ignored.
void show_tray_icon(TrayIndicator& tray, const std::optional<protocol::Status>& last_status, bool light_theme,
                    double scale_factor, std::span<const TrayIconImage> window_icons = {});

// What a menu choice does, in this order: show the main window, emit an event (payload null), end the
// program with a code. An unknown id does nothing.
struct TrayMenuAction {
  bool show_window = false;
  std::optional<std::string_view> emit;
  std::optional<int> exit_code;
  friend bool operator==(const TrayMenuAction&, const TrayMenuAction&) = default;
};
TrayMenuAction tray_menu_action(std::string_view item_id, const std::optional<protocol::Status>& last_status);

// The value "SystemUsesLightTheme" of the current user's key
// "Software\Microsoft\Windows\CurrentVersion\Themes\Personalize" as read, or none: light when it is a
// 4-byte DWORD (either byte order) other than 0; anything else is dark.
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
bool light_theme_from_value(const std::optional<RegistryValue>& value);

}  // namespace teskal::ui::desktop
