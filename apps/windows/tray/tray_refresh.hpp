#pragma once
// The tray of the desktop application: built by the setup step, its texts and icon following the last
// status, the UI locale, the taskbar theme and the main window's scale, its menu choices, and the main
// window's events. Until the tray exists (and in a program without one) a refresh changes nothing.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "apps/windows/program/desktop_app.hpp"
#include "apps/windows/tray/tray_model.hpp"

namespace teskal::ui::desktop {

// What the setup step asks of the toolkit: a tray with this menu and tooltip whose menu choices go to
// `on_menu`.
struct TraySetup {
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::function<void(std::string_view item_id)> on_menu;
};
using TrayFactory = std::function<Result<std::shared_ptr<TrayIndicator>, Error>(TraySetup setup)>;

// Builds the tray in the current UI locale (items "open", "toggle", "quit", the "disconnected" tooltip, the
// icon for the theme, the off state and the main window's scale), stores it in the UI state and refreshes
// its texts. A tray that cannot be built fails the setup. The tray keeps `window_icons` (the program's window
// icon in its sizes): whenever an icon's image cannot be decoded, the one nearest in size is shown instead.
Result<void, Error> setup_tray(DesktopApp& app, const TrayFactory& make_tray,
                               std::span<const TrayIconImage> window_icons = {});

// Menu texts and tooltip from the last status, in the current UI locale.
void refresh_tray_texts(DesktopApp& app);
// The icon from the last status, the theme and the main window's scale, on the window's thread (at once
// when called there).
void refresh_tray_icon(DesktopApp& app);
// A chosen menu item: "open" shows the window; "toggle" shows it unless a connection is active, then tells
// the page; "quit" hands over to the page while a connection is active, else ends the program with code 0.
void on_tray_menu_event(DesktopApp& app, std::string_view item_id);
// A main-window event: closing only hides the window (then the first-hide notification); a change of scale
// or theme changes the tray icon.
void on_window_event(DesktopApp& app, std::string_view label, shell::WindowEvent event);

}  // namespace teskal::ui::desktop
