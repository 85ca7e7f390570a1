/*
 * Picks one of the embedded tray images. The display scale becomes a pixel size, then the image
 * matching theme, state and size is looked up, with a fixed fallback when none matches.
 */
#include "apps/windows/tray/tray_icons.hpp"

#include <cmath>
#include <cstdlib>

namespace teskal::ui::desktop {

namespace {
constexpr int kSizes[] = {16, 20, 24, 32};
}

int tray_icon_size(double scale_factor) {
  double target = std::isfinite(scale_factor) && scale_factor > 0 ? 16 * scale_factor : 16;
  int best = kSizes[0];
  for (int s : kSizes)
    if (std::abs(s - target) <= std::abs(best - target)) best = s;
  return best;
}

const TrayIconImage& tray_icon_for(bool light_theme, bool connected, double scale_factor) {
  auto images = tray_icon_images();
  int size = tray_icon_size(scale_factor);
  const TrayIconImage* fallback = &images.front();
  for (const auto& image : images) {
    if (image.light == light_theme && image.on == connected && image.size == size) return image;
    if (image.light && !image.on && image.size == 16) fallback = &image;
  }
  return *fallback;
}

}  // namespace teskal::ui::desktop
