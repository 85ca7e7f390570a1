#pragma once
// The network-path watch: IP Helper interface and route notifications wake a watcher task, which waits for
// a burst to settle (750 ms of quiet, at most 3 s after the first wake-up), reads the default routes and
// reports them to the driver.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/rt/channel.hpp"
#include "common/rt/task.hpp"
#include "service/engine_interfaces/interfaces.hpp"

namespace teskal::service {

namespace netmon {

struct Wake {};

// Both notification registrations and the sending end of the wake-up channel (the callbacks' context).
// Dropping it cancels the notifications, then closes the channel.
class Registration {
 public:
  Registration() = default;
  Registration(void* interface_handle, void* route_handle, std::unique_ptr<rt::Sender<Wake>> context);
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&&) = delete;
  ~Registration();

 private:
  void* interface_handle_ = nullptr;
  void* route_handle_ = nullptr;
  std::unique_ptr<rt::Sender<Wake>> context_;
};

// Registers the notifications and spawns the watcher on `ex`; the registration's error otherwise.
Result<rt::TaskHandle, Error> start(const rt::Executor& ex, std::shared_ptr<PathSink> sink);
// The notification callback: one wake-up into the context's channel.
void on_change(void* context);
// The usable default routes of the system.
Result<std::vector<netpath::DefaultRoute>, Error> default_routes();

}  // namespace netmon

namespace netpath {

inline constexpr std::chrono::milliseconds kQuiet{750};
inline constexpr std::chrono::milliseconds kLongest{3000};

// The rows, or nothing (logged at DEBUG) when they cannot be read.
std::optional<std::vector<DefaultRoute>> read_routes(Routes& routes);

rt::awaitable<void> watch(netmon::Registration registration, rt::Receiver<netmon::Wake> wakes,
                          std::shared_ptr<Routes> routes, std::shared_ptr<PathSink> sink);

}  // namespace netpath

class IpHelperRoutes final : public Routes {
 public:
  std::string debug() const override { return "IpHelperRoutes"; }
  Result<std::vector<netpath::DefaultRoute>, Error> default_routes() override { return netmon::default_routes(); }
};

}  // namespace teskal::service
