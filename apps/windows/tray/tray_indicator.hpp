#pragma once
// The tray as the desktop application drives it: an icon with a tooltip and a menu of items by id. The app
// indicator implements it; tests record what it was told. Calls may come from any thread.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "apps/windows/tray/tray_icons.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::ui::desktop {

// One menu entry: an item with an id and its text, or a separator (empty id).
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool separator() const { return id.empty(); }
};

class TrayIndicator {
 public:
  virtual ~TrayIndicator() = default;
  virtual Result<void, Error> set_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual Result<void, Error> set_tooltip(std::string_view text) = 0;
  virtual Result<void, Error> set_icon(const TrayIconImage& image) = 0;
  // Whether the taskbar the tray sits in uses the light theme (dark when it cannot be read).
  virtual bool system_uses_light_theme() = 0;
};

// The tray and its items as the shared UI state keeps them: none until setup built them, then the one tray
// for the life of the process, with the program's window icons (in their sizes, static data) it shows when an
// image of its own cannot be decoded. Its lock is held only while the tray is told something.
class TraySlot {
 public:
  void store(std::shared_ptr<TrayIndicator> tray, std::span<const TrayIconImage> window_icons = {}) {
    std::lock_guard lock(mu_);
    tray_ = std::move(tray);
    window_icons_ = window_icons;
  }
  // Runs `f(tray, window_icons)` on the tray, if there is one, under the slot's lock.
  template <class F>
  void with_tray(F&& f) {
    std::lock_guard lock(mu_);
    if (tray_) f(*tray_, window_icons_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TrayIndicator> tray_;
  std::span<const TrayIconImage> window_icons_;
};

}  // namespace teskal::ui::desktop
