#pragma once
// Where every status the service sends reaches the desktop program: it becomes the last known status, a
// change the user must know about raises a desktop notification, the tray follows it, and the page hears it
// as "teskal://status". Also tells the page whether the service is reachable ("teskal://service").

#include <optional>
#include <string_view>

#include "apps/windows/program/desktop_app.hpp"
#include "apps/windows/service_client/watcher_host.hpp"

namespace teskal::ui::desktop {

struct NotificationKeys {
  std::string_view title;
  std::string_view body;
};

// The notification for a change of state, or none (no earlier status, the same state, or a change the user
// need not hear about).
std::optional<NotificationKeys> notification_for(const std::optional<protocol::Status>& old_status,
                                                 protocol::ConnState new_state);

// Never fails for its caller: notification, tray and event failures are ignored one by one.
void status_hook(DesktopApp& app, bool& status_delivered, protocol::Status status);
Result<void, Error> emit_service_state(DesktopApp& app, bool reachable);

// The watcher's view of the application.
class DesktopWatcherHost final : public service_client::WatcherHost {
 public:
  explicit DesktopWatcherHost(DesktopApp& app) : app_(app) {}
  void status_hook(bool& status_delivered, protocol::Status status) override;
  void emit(std::string_view event, std::string_view json_payload) override;

 private:
  DesktopApp& app_;
};

}  // namespace teskal::ui::desktop
