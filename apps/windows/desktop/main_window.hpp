#pragma once
// The main window's life: it is shown again on request (a second start, the tray), closing it only hides it,
// and the first time it goes to the tray the user is told that the program keeps running there.

#include <string_view>

#include "apps/windows/desktop/desktop_app.hpp"

namespace teskal::ui::desktop {

// Shows, un-minimizes and focuses the main window; each failure is ignored; nothing without the window.
void show_main_window(DesktopApp& app);
// The one notification of the process about the window going to the tray.
void notify_hidden_to_tray_once(DesktopApp& app);
// Close requested: hide instead, then the first-hide notification. Scale or theme changed: the tray icon.
void on_window_event(DesktopApp& app, std::string_view label, shell::WindowEvent event);

}  // namespace teskal::ui::desktop
