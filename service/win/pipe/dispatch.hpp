#pragma once
// Request dispatch: the five connection methods become driver commands answered through a reply slot; the
// directory, token and key methods run on the session's task. Every failure is a -32001 answer whose
// message is a short code; the request's id is always echoed.

#include <memory>
#include <string_view>

#include "common/clock.hpp"
#include "common/rt/asio.hpp"
#include "common/rt/channel.hpp"
#include "service/driver/driver.hpp"
#include "service/rpc/request.hpp"
#include "service/win/pipe/pipe_session.hpp"

namespace teskal::service::directory {
class ServiceDirectory;
}

namespace teskal::service::win::pipe {

inline constexpr std::string_view kServiceShuttingDown = "service shutting down";
inline constexpr std::string_view kInvalidWgInterface = "invalid_wg_interface";

// Never fails as a whole. Reads the clock once, before looking at the method.
rt::awaitable<rpc::Response> dispatch(rpc::Request request, rt::Sender<driver::DriverCommand>& commands,
                                      directory::ServiceDirectory& directory, const Clock& clock);

// The sessions' executor over the driver's queue and the service directory.
class RpcDispatcher final : public Dispatcher {
 public:
  RpcDispatcher(rt::Sender<driver::DriverCommand> commands, std::shared_ptr<directory::ServiceDirectory> directory,
                std::shared_ptr<const Clock> clock = system_clock())
      : commands_(std::move(commands)), directory_(std::move(directory)), clock_(std::move(clock)) {}
  rt::awaitable<rpc::Response> dispatch(rpc::Request request) override;

 private:
  rt::Sender<driver::DriverCommand> commands_;
  std::shared_ptr<directory::ServiceDirectory> directory_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace teskal::service::win::pipe
