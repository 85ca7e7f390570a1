#pragma once
// The accept loop of the control pipe, run by the service host until the stop signal.

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "common/rt/watch.hpp"
#include "service/win/pipe/pipe_session.hpp"

namespace teskal::service::win::pipe {

// The pause after a failed accept, cut short by the stop signal.
inline constexpr auto kAcceptFailurePause = std::chrono::milliseconds(500);

// Keeps one unconnected instance waiting and hands every connected client to a session of its own. Ends
// when `stop` says the service is stopping (sessions still running go on until the runtime is dropped), or
// at once with an error when the pipe's security descriptor cannot be built.
rt::awaitable<Result<void, Error>> accept_loop(rt::WatchReceiver<bool> stop, SessionContext context);

}  // namespace teskal::service::win::pipe
