#pragma once
// What the status watcher needs of the desktop application. The shell implements it; tests record.
//
// Both calls come from the watcher's own thread, one at a time, in the order the watcher decides. Neither
// may fail for the watcher: whatever goes wrong inside is the implementation's to swallow.
//
//   status_hook(status_delivered, status)
//     Called for every Status of the current subscription connection, in the order received: the answer
//     to subscribe and every status notification. `status_delivered` belongs to the connection: false when
//     the connection attempt began. On the first status of a connection the hook sets it to true and
//     emits kServiceEvent with "true" before anything else; the watcher reads the flag when the connection
//     ends to decide whether its back-off starts again.
//
//   emit(event, json_payload)
//     Sends one event to the web view. The payload is JSON text, passed on unchanged. The watcher itself
//     sends kServiceEvent with "false" after every connection attempt and kRejectedEvent with
//     "\"not_console_session\"" (a JSON string, quotes included) when the service refused this program.

#include <string_view>

#include "protocol/rpc_model.hpp"

namespace teskal::ui::service_client {

inline constexpr std::string_view kServiceEvent = "teskal://service";
inline constexpr std::string_view kRejectedEvent = "teskal://rejected";
inline constexpr std::string_view kStatusEvent = "teskal://status";

class WatcherHost {
 public:
  virtual ~WatcherHost() = default;
  virtual void status_hook(bool& status_delivered, protocol::Status status) = 0;
  virtual void emit(std::string_view event, std::string_view json_payload) = 0;
};

}  // namespace teskal::ui::service_client
