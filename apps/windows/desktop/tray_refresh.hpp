#pragma once
// The tray's texts and icon follow the last status and the UI locale. The tray itself is built by the setup
// step; until it exists (and in a program without one) a refresh changes nothing.

#include "apps/windows/desktop/desktop_app.hpp"

namespace teskal::ui::desktop {

// Menu texts and tooltip from the last status, in the current UI locale.
void refresh_tray_texts(DesktopApp& app);
// The icon from the last status, the theme and the main window's scale.
void refresh_tray_icon(DesktopApp& app);

}  // namespace teskal::ui::desktop
