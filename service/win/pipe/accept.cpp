#include "service/win/pipe/accept.hpp"

#include "common/log.hpp"
#include "common/rt/task.hpp"
#include "common/rt/time.hpp"
#include "service/win/pipe/instances.hpp"

namespace teskal::service::win::pipe {
namespace {

// Waits for a client on `inst` or for the stop signal. The connection, if one came, stays in the instance
// whichever finished first.
rt::awaitable<Result<void, std::uint32_t>> connect_or_stop(platform::PipeInstance& inst,
                                                           rt::WatchReceiver<bool>& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (inst.connect() || stop.changed());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return Result<void, std::uint32_t>{};
}

}  // namespace

rt::awaitable<Result<void, Error>> accept_loop(rt::WatchReceiver<bool> stop, SessionContext context) {
  auto sd = security_attributes();
  if (!sd) co_return err(Error::call_failed("ConvertStringSecurityDescriptorToSecurityDescriptorW", sd.error()));
  rt::Semaphore unidentified(kUnidentifiedPermits);
  rt::Semaphore rejection(kRejectionPermits);
  InstanceSettings settings;
  settings.first_instance = true;
  auto current = co_await create_instance(settings, *sd, stop);
  if (!current) co_return ok_v;
  settings.first_instance = false;
  auto ex = co_await rt::this_executor;

  while (!stopping(stop)) {
    auto connected = co_await connect_or_stop(*current, stop);
    if (stopping(stop)) break;
    // A connection completed, well or not: the next instance waits at once.
    auto next = co_await create_instance(settings, *sd, stop);
    if (!next) break;
    auto client = std::exchange(*current, std::move(*next));
    if (!connected || !client.connected()) {
      // A lasting failure (no descriptors left, say) must not spin a worker: pause before accepting again.
      log::debug(kLogTarget, "accepting a pipe client failed",
                 {{"e", Error::call_failed("ConnectNamedPipe", connected ? 0 : connected.error()).message}});
      client.close();
      (void)co_await rt::timeout(kAcceptFailurePause, stop.changed());
      continue;
    }
    auto permit = unidentified.try_acquire();
    if (!permit) {
      log::debug(kLogTarget, "too many unauthenticated pipe clients; refusing one");
      (void)client.disconnect();
      client.close();
      continue;
    }
    rt::spawn(ex, client_task(std::move(client), std::move(*permit), rejection, context), "pipe client");
  }
  co_return ok_v;
}

}  // namespace teskal::service::win::pipe
