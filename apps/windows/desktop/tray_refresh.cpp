#include "apps/windows/desktop/tray_refresh.hpp"

namespace teskal::ui::desktop {

// No tray is built yet, so there is nothing to refresh.
void refresh_tray_texts(DesktopApp&) {}
void refresh_tray_icon(DesktopApp&) {}

}  // namespace teskal::ui::desktop
