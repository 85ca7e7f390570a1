#pragma once
// One client session per connected pipe instance: identification within 5 s, admission, the fixed answer to
// a refused caller, and for an admitted one the line-by-line request loop, its writer and status pushes.

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "common/rt/channel.hpp"
#include "common/rt/semaphore.hpp"
#include "common/rt/watch.hpp"
#include "core/model.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "service/host/config.hpp"
#include "service/rpc/request.hpp"

namespace teskal::service::win::pipe {

inline constexpr auto kIdentifyLimit = std::chrono::seconds(5);
inline constexpr auto kRejectionReplyLimit = std::chrono::seconds(1);
// A request line with its "\n".
inline constexpr std::size_t kMaxLine = rpc::kMaxFrame + 1;
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kLineQueue = 64;
inline constexpr std::size_t kUnidentifiedPermits = 4;
inline constexpr std::size_t kRejectionPermits = 4;

// Executes one decoded request; never fails as a whole.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual rt::awaitable<rpc::Response> dispatch(rpc::Request request) = 0;
};

// What every session shares: the configuration, the driver's status cell and the request executor.
struct SessionContext {
  std::shared_ptr<const ServiceConfig> config;
  rt::WatchReceiver<core::Status> status;
  std::shared_ptr<Dispatcher> dispatcher;
};

// The task the accept loop spawns for a connected instance and does not wait for. `unidentified` is one
// permit of the unidentified-client pool; `rejection_permits` is shared by every session.
rt::awaitable<void> client_task(platform::PipeInstance pipe, rt::Permit unidentified,
                                rt::Semaphore rejection_permits, SessionContext context);

rt::awaitable<Result<void, Error>> serve_client(platform::PipeInstance pipe, rt::Permit unidentified,
                                                rt::Semaphore rejection_permits, SessionContext context);

// Writes queued lines whole, in order, until the queue is closed and empty or a write fails.
rt::awaitable<void> writer_task(rt::Receiver<std::string> lines, platform::PipeStream out);

// Queues a "status_changed" notification for every status version `status` has not seen, until the driver
// has gone or the queue is closed.
rt::awaitable<void> push_status(rt::WatchReceiver<core::Status> status, rt::Sender<std::string> lines);

// Writes `line`, then reads and discards until the client closes its end (or a read fails).
rt::awaitable<Result<void, std::uint32_t>> reply_and_drain(platform::PipeInstance& pipe, std::string line);

}  // namespace teskal::service::win::pipe
