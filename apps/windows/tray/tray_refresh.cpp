/*
 * Connects the tray model to the running application. Setup builds the tray through a factory,
 * shows its first icon and stores it in the UI state. The refresh functions later re-derive texts
 * or icon from the state under the slot's lock. Menu choices and main-window events come back here
 * and become window, event and exit calls on the shell.
 */
#include "apps/windows/tray/tray_refresh.hpp"

#include "apps/windows/program/main_window.hpp"
#include "apps/windows/program/native_strings.hpp"

namespace teskal::ui::desktop {

namespace {

std::function<std::string(std::string_view)> translator(std::string_view locale) {
  return [locale](std::string_view key) { return translate(locale, key); };
}

}  // namespace

Result<void, Error> setup_tray(DesktopApp& app, const TrayFactory& make_tray,
                               std::span<const TrayIconImage> window_icons) {
  auto locale = app.state.current_locale();
  auto tr = translator(locale);
  auto tray = make_tray(TraySetup{tray_menu_items(tr), tr(tray_text_keys(std::nullopt).tooltip),
                                  [&app](std::string_view id) { on_tray_menu_event(app, id); }});
  if (!tray) return err(tray.error());
  auto& t = **tray;
  double scale = app.shell.window_scale_factor(shell::kMainWindow);
  // The first icon is set before the tray is stored, so no lock is needed. The status is none
  // here, which gives the off image.
  show_tray_icon(t, std::nullopt, t.system_uses_light_theme(), scale, window_icons);
  app.state.tray_items().store(std::move(*tray), window_icons);
  // Shows the texts for whatever status the state already holds, which may have arrived before the
  // tray was stored.
  refresh_tray_texts(app);
  return ok_v;
}

void refresh_tray_texts(DesktopApp& app) {
  // The locale and the status are read and released before the tray's lock is taken.
  auto locale = app.state.current_locale();
  auto status = app.state.last_status();
  app.state.tray_items().with_tray([&](TrayIndicator& t, auto) { show_tray_texts(t, status, translator(locale)); });
}

void refresh_tray_icon(DesktopApp& app) {
  // The scale and the theme can be read only on the window's thread; statuses arrive on the watcher's.
  app.shell.post([&app] {
    auto status = app.state.last_status();
    double scale = app.shell.window_scale_factor(shell::kMainWindow);
    app.state.tray_items().with_tray([&](TrayIndicator& t, std::span<const TrayIconImage> window_icons) {
      show_tray_icon(t, status, t.system_uses_light_theme(), scale, window_icons);
    });
  });
}

void on_tray_menu_event(DesktopApp& app, std::string_view item_id) {
  auto action = tray_menu_action(item_id, app.state.last_status());
  if (action.show_window) show_main_window(app);
  // Actions run in the order of TrayMenuAction: the window first, then the event with payload
  // "null", then the exit.
  if (action.emit) (void)app.shell.emit(*action.emit, "null");
  if (action.exit_code) app.shell.exit(*action.exit_code);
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
