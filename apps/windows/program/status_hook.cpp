/*
 * Turns each status from the service into page events, a desktop notification on certain state
 * changes, and tray updates, all in one fixed order. status_hook announces the service once for
 * each reset of the caller's delivered flag, swaps in the new last status, then compares the old
 * and new states through notification_for. DesktopWatcherHost forwards the watcher's calls to
 * these functions.
 */
#include "apps/windows/program/status_hook.hpp"

#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/tray/tray_refresh.hpp"
#include "apps/windows/service_client/client_codec.hpp"

namespace teskal::ui::desktop {

std::optional<NotificationKeys> notification_for(const std::optional<protocol::Status>& old_status,
                                                 protocol::ConnState new_state) {
  using S = protocol::ConnState;
  // The first status of a process has no old one to compare with and so never raises a
  // notification.
  if (!old_status || old_status->state == new_state) return std::nullopt;
  auto old_state = old_status->state;
  switch (new_state) {
    case S::Idle:
      // Idle is news only after a live connection; Connecting→Idle or Failed→Idle stays silent.
      if (old_state == S::Connected || old_state == S::Reconnecting || old_state == S::Blocking)
        return NotificationKeys{"notify.disconnected.title", "notify.disconnected.body"};
      return std::nullopt;
    case S::Connected:
      return NotificationKeys{"notify.connected.title", "notify.connected.body"};
    case S::Blocking:
      return NotificationKeys{"notify.blocking.title", "notify.blocking.body"};
    case S::Failed:
      return NotificationKeys{"notify.failed.title", "notify.failed.body"};
    case S::Connecting:
    case S::Reconnecting:
      return std::nullopt;
  }
  // Reached only for a value outside the listed states.
  return std::nullopt;
}

Result<void, Error> emit_service_state(DesktopApp& app, bool reachable) {
  return app.shell.emit(service_client::kServiceEvent, reachable ? "true" : "false");
}

void status_hook(DesktopApp& app, bool& status_delivered, protocol::Status status) {
  if (!status_delivered) {
    status_delivered = true;
    (void)emit_service_state(app, true);
  }
  // Serialised before the status is moved into the state below.
  auto json = service_client::status_to_json(status);
  auto new_state = status.state;
  auto old = app.state.replace_last_status(std::move(status));
  // The page hears first: showing a notification waits for the desktop's notification server, and the
  // window's state must not wait for it.
  (void)app.shell.emit(service_client::kStatusEvent, std::move(json));
  if (auto keys = notification_for(old, new_state)) {
    // The locale is read at notification time, so a change of locale applies from the next
    // notification on.
    auto locale = app.state.current_locale();
    (void)app.shell.notify(translate(locale, keys->title), translate(locale, keys->body));
  }
  refresh_tray_texts(app);
  refresh_tray_icon(app);
}

void DesktopWatcherHost::status_hook(bool& status_delivered, protocol::Status status) {
  desktop::status_hook(app_, status_delivered, std::move(status));
}

void DesktopWatcherHost::emit(std::string_view event, std::string_view json_payload) {
  (void)app_.shell.emit(event, std::string(json_payload));
}

}  // namespace teskal::ui::desktop
