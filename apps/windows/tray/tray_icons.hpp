#pragma once
// The tray's 16 embedded icon images (drawn by tray_icon_art.py at build time) and the choice among them by
// theme, state and display scale.

#include <cstdint>
#include <span>
#include <string_view>

namespace teskal::ui::desktop {

struct TrayIconImage {
  bool light = false;  // for the light taskbar
  bool on = false;     // connected
  int size = 0;        // pixels, width and height
  std::string_view name;  // "light-off-16"
  std::span<const std::uint8_t> png;
};

// All 16: light and dark, on and off, 16, 20, 24 and 32 pixels.
std::span<const TrayIconImage> tray_icon_images();

// 16 times the scale, rounded to the nearest of 16, 20, 24 and 32 (the larger one at equal distance); 16
// when the scale is not a positive finite number.
int tray_icon_size(double scale_factor);

// The image for the theme, the state and the scale; the light, off, 16-pixel image when none matches.
const TrayIconImage& tray_icon_for(bool light_theme, bool connected, double scale_factor);

}  // namespace teskal::ui::desktop
