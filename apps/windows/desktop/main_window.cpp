/*
 * Brings the main window back on request, turns a close into a hide with a single tray notice, and
 * redraws the tray icon when the window's scale or theme changes.
 */
#include "apps/windows/desktop/main_window.hpp"

#include "apps/windows/desktop/native_strings.hpp"
#include "apps/windows/desktop/tray_refresh.hpp"

namespace teskal::ui::desktop {

void show_main_window(DesktopApp& app) {
  // Each later step's failure is dropped, so a failed show does not stop the un-minimize or the
  // focus.
  if (!app.shell.has_window(shell::kMainWindow)) return;
  (void)app.shell.window_show(shell::kMainWindow);
  (void)app.shell.window_unminimize(shell::kMainWindow);
  (void)app.shell.window_focus(shell::kMainWindow);
}

void notify_hidden_to_tray_once(DesktopApp& app) {
  // exchange sets the flag and returns its old value, so only the first caller goes on to notify,
  // even when calls come from different threads.
  if (app.hidden_to_tray.exchange(true)) return;
  auto locale = app.state.current_locale();
  (void)app.shell.notify(translate(locale, "notify.tray.title"), translate(locale, "notify.tray.body"));
}

void on_window_event(DesktopApp& app, std::string_view label, shell::WindowEvent event) {
  switch (event) {
    case shell::WindowEvent::CloseRequested:
      (void)app.shell.window_hide(label);
      notify_hidden_to_tray_once(app);
      break;
    case shell::WindowEvent::ScaleFactorChanged:
    case shell::WindowEvent::ThemeChanged:
      refresh_tray_icon(app);
      break;
  }
}

}  // namespace teskal::ui::desktop
