#pragma once
// The main window: it is shown again on request (a second start, the tray), and the first time it goes to
// the tray the user is told that the program keeps running there.

#include <string_view>

#include "apps/windows/program/desktop_app.hpp"

namespace teskal::ui::desktop {

// Shows, un-minimizes and focuses the main window; each failure is ignored; nothing without the window.
void show_main_window(DesktopApp& app);
// The one notification of the process about the window going to the tray.
void notify_hidden_to_tray_once(DesktopApp& app);

}  // namespace teskal::ui::desktop
