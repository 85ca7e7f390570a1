#pragma once
// A tray that records what it was told: the texts by item id, the tooltip and the icon's name. It can be
// told to refuse images by name.

#include <map>
#include <set>
#include <string>

#include "apps/windows/tray/tray_indicator.hpp"

namespace teskal::ui::desktop::testing {

class RecordingIndicator final : public TrayIndicator {
 public:
  Result<void, Error> set_item_text(std::string_view item_id, std::string_view text) override {
    texts[std::string(item_id)] = std::string(text);
    return ok_v;
  }
  Result<void, Error> set_tooltip(std::string_view text) override {
    tooltip = std::string(text);
    return ok_v;
  }
  Result<void, Error> set_icon(const TrayIconImage& image) override {
    if (undecodable.contains(std::string(image.name))) return err(Error("cannot be decoded"));
    icon = std::string(image.name);
    ++icon_changes;
    return ok_v;
  }

  bool system_uses_light_theme() override { return light; }

  bool light = false;
  // Images by name that fail as a PNG that cannot be decoded would.
  std::set<std::string, std::less<>> undecodable;
  std::map<std::string, std::string, std::less<>> texts;
  std::string tooltip;
  std::string icon;
  int icon_changes = 0;
};

}  // namespace teskal::ui::desktop::testing
