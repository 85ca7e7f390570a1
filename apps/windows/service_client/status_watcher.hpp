#pragma once
// The watcher thread's body: one subscription to the service at a time for the whole life of the program.
// Every status goes to the host's status hook; when a connection ends the web front end hears that the
// service is unreachable (and that it refused this program, when it did), and after a pause that grows
// from 250 ms to 5 s the watcher subscribes again. The pause starts over only after a connection that
// delivered a status.

#include <chrono>

#include "apps/windows/service_client/service_pipe.hpp"
#include "apps/windows/service_client/watcher_host.hpp"

namespace teskal::ui::service_client {

inline constexpr std::chrono::milliseconds kFirstRetryDelay{250};
inline constexpr std::chrono::milliseconds kLongestRetryDelay{5000};
inline constexpr std::string_view kNotConsoleSession = "not_console_session";

class StatusWatcher {
 public:
  // `sleep` is where the watcher pauses between attempts (tests pass a recording clock).
  StatusWatcher(WatcherHost& host, Sleep sleep);
  explicit StatusWatcher(WatcherHost& host);

  // One attempt: connect, subscribe, hand on statuses until the connection ends, report the end, pause.
  void run_once();
  [[noreturn]] void run_forever();

  // The pause after the next attempt, unless that attempt delivers a status.
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  WatcherHost& host_;
  Sleep sleep_;
  std::chrono::milliseconds delay_ = kFirstRetryDelay;
};

// The watcher thread: never returns.
[[noreturn]] void service_watch_loop(WatcherHost& host);

}  // namespace teskal::ui::service_client
