/*
 * Brings the main window back to the front and sends the process's one notification about going to
 * the tray, in the UI locale current at that moment.
 */
#include "apps/windows/program/main_window.hpp"

#include "apps/windows/program/native_strings.hpp"

namespace teskal::ui::desktop {

void show_main_window(DesktopApp& app) {
  if (!app.shell.has_window(shell::kMainWindow)) return;
  (void)app.shell.window_show(shell::kMainWindow);
  (void)app.shell.window_unminimize(shell::kMainWindow);
  (void)app.shell.window_focus(shell::kMainWindow);
}

void notify_hidden_to_tray_once(DesktopApp& app) {
  // exchange returns the earlier value, so of any number of callers, even on several threads, only
  // the first notifies.
  if (app.hidden_to_tray.exchange(true)) return;
  auto locale = app.state.current_locale();
  (void)app.shell.notify(translate(locale, "notify.tray.title"), translate(locale, "notify.tray.body"));
}

}  // namespace teskal::ui::desktop
