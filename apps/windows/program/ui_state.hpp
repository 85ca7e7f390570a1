#pragma once
// The desktop program's shared UI state: the tray (built by the setup step), the current UI locale and the
// last status the service sent. Each part has its own lock and no code holds two of them at once.

#include <mutex>
#include <optional>
#include <string_view>

#include "apps/windows/tray/tray_indicator.hpp"
#include "protocol/rpc_model.hpp"

namespace teskal::ui::desktop {

class UiState {
 public:
  // `initial_locale` is one of the ten supported locale names.
  explicit UiState(std::string_view initial_locale) : locale_(initial_locale) {}

  std::string_view current_locale() const {
    std::lock_guard lock(locale_mu_);
    return locale_;
  }
  void set_current_locale(std::string_view supported_locale) {
    std::lock_guard lock(locale_mu_);
    locale_ = supported_locale;
  }

  // The tray and its items: none until the setup step built them.
  TraySlot& tray_items() { return tray_; }

  std::optional<protocol::Status> last_status() const {
    std::lock_guard lock(status_mu_);
    return last_status_;
  }
  // Stores the new status and gives the one it replaces.
  std::optional<protocol::Status> replace_last_status(protocol::Status status) {
    std::lock_guard lock(status_mu_);
    auto old = std::move(last_status_);
    last_status_ = std::move(status);
    return old;
  }

 private:
  TraySlot tray_;
  mutable std::mutex locale_mu_;
  std::string_view locale_;  // always one of the supported names, never user input
  mutable std::mutex status_mu_;
  std::optional<protocol::Status> last_status_;
};

// Connecting, connected, reconnecting and blocking; idle, failed and no status at all are inactive.
inline bool is_active(const std::optional<protocol::Status>& s) {
  if (!s) return false;
  using S = protocol::ConnState;
  return s->state == S::Connecting || s->state == S::Connected || s->state == S::Reconnecting || s->state == S::Blocking;
}

}  // namespace teskal::ui::desktop
