#pragma once
// The tray on an app indicator (StatusNotifierItem over D-Bus, libayatana-appindicator): the icon from PNG
// files in the user's private folder, the tooltip as the indicator's title, and the menu as a GTK menu
// exported over D-Bus. A host opens the menu on a click; the middle click (the item's secondary activation)
// acts as the "open" item.
//
// GTK runs on the main thread: create() is called there; the setters may be called from any thread and
// carry the toolkit call over through `post`. The icon is set after create(), once the theme is known.
//
// The tray is one view of the program's state, never a reason for the window to wait: the session bus is
// opened asynchronously and the indicator comes up once it is open. Until then (for good, when the bus never
// answers) the setters remember what the tray is to show.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/tray/tray_indicator.hpp"
#include "apps/windows/tray/tray_model.hpp"

namespace teskal::ui::desktop {

struct AppIndicatorOptions {
  // The indicator's id (the application identifier).
  std::string id;
  // Where the icon files go: created 0700 when missing; refused unless it is a folder of this user's alone.
  std::filesystem::path icon_folder;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  // A chosen menu item, on the main thread.
  std::function<void(std::string_view item_id)> on_menu;
  // Runs a job on the main thread: at once when called there, else from the event loop.
  std::function<void(std::function<void()>)> post;
  // Why the tray is not shown, on the main thread: the session bus cannot be reached, or the indicator cannot
  // be built on it.
  std::function<void(std::string_view why)> on_not_shown;
};

class AppIndicatorTray final : public TrayIndicator {
 public:
  // Builds the menu, and the indicator once the session bus is open; main thread, after GTK started. Fails
  // on an unsafe icon folder or when the menu cannot be built.
  static Result<std::shared_ptr<AppIndicatorTray>, Error> create(AppIndicatorOptions options);
  ~AppIndicatorTray() override;

  Result<void, Error> set_item_text(std::string_view item_id, std::string_view text) override;
  Result<void, Error> set_tooltip(std::string_view text) override;
  // Decodes the image and writes its file (once per process) before the indicator is told.
  Result<void, Error> set_icon(const TrayIconImage& image) override;
  // Read from the toolkit on the main thread; other threads get what the main thread read last.
  bool system_uses_light_theme() override;

  struct Impl;

 private:
  explicit AppIndicatorTray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The folder for icon files: created 0700 when missing, then checked to be a real folder owned by this user
// that no one else may enter.
Result<void, Error> ensure_private_folder(const std::filesystem::path& folder);

// The taskbar theme of this desktop as Windows would store it: GTK's dark preference (the
// application-prefers-dark setting, or a theme named "...-dark" or "...:dark") as a DWORD 0, otherwise 1. Read
// on the main thread and remembered there; other threads get the value last read (none before the first).
std::optional<RegistryValue> desktop_theme_value(bool on_main_thread);

}  // namespace teskal::ui::desktop
