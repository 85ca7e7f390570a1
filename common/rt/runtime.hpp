#pragma once
// The runtime: an I/O context run by N worker threads, with a pool for blocking work. Dropping it aborts
// every task still running, lets them unwind, then stops the workers.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "common/rt/oneshot.hpp"
#include "common/rt/task.hpp"
#include "common/rt/time.hpp"

namespace teskal::rt {

namespace detail {
// Wakes a thread blocked in block_on when the task it waits for has ended, however it ended.
struct BlockSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void set() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};
struct BlockSignalOnExit {
  std::shared_ptr<BlockSignal> signal;
  ~BlockSignalOnExit() { signal->set(); }
};
}  // namespace detail

class Runtime {
 public:
  // workers == 0: no threads; the owner drives the context itself (run_for, block_on). Throws
  // std::system_error when a worker thread cannot be started (the ones started before are stopped).
  explicit Runtime(unsigned workers);
  // The same without throwing: the runtime, or the error that kept its threads from starting.
  static Result<std::unique_ptr<Runtime>, Error> build(unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  TaskHandle spawn(awaitable<void> body, std::string_view name = "task") {
    return rt::spawn(executor(), std::move(body), name);
  }

  // Runs `body` as a task and waits for its result on the calling thread, which must not be a worker.
  template <class T>
  T block_on(awaitable<T> body);
  void block_on(awaitable<void> body);

  // Without workers: runs ready handlers for up to `real` wall time.
  void run_for(std::chrono::milliseconds real);
  // Without workers: runs handlers until `pred` holds or `limit` of wall time passed; gives pred().
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Without workers: runs handlers until none is left to run: none ready, no timer due on the clock as it
  // reads now. On a paused clock this is "everything up to this moment has happened", however long the
  // thread waits for a processor, where run_for's stretch of wall time may pass with nothing run.
  void run_until_idle();

  // Aborts every task and waits (up to `limit`) until all have ended.
  void shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  void wait_done(const std::function<bool()>& done, detail::BlockSignal& signal);
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace detail {
struct BlockingPool;
void post_blocking(const Executor& ex, std::function<void()> work);
}  // namespace detail

// Runs `f` on the blocking pool and resumes with its result. Cancelling the wait leaves `f` running; its
// result is then dropped.
template <class F>
auto spawn_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto [tx, rx] = oneshot<std::variant<Slot, std::exception_ptr>>();
  auto ex = co_await this_executor;
  detail::post_blocking(ex, [f = std::move(f), reply = std::make_shared<decltype(tx)>(std::move(tx))]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        reply->send(std::variant<Slot, std::exception_ptr>(std::in_place_index<0>));
      } else {
        reply->send(std::variant<Slot, std::exception_ptr>(std::in_place_index<0>, f()));
      }
    } catch (...) {
      reply->send(std::variant<Slot, std::exception_ptr>(std::in_place_index<1>, std::current_exception()));
    }
  });
  auto r = co_await rx.recv();
  if (!r) throw std::runtime_error("blocking work lost");
  if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*r));
}

template <class T>
T Runtime::block_on(awaitable<T> body) {
  auto [tx, rx] = oneshot<std::variant<T, std::exception_ptr>>();
  auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
  auto signal = std::make_shared<detail::BlockSignal>();
  spawn(
      [](awaitable<T> b, std::shared_ptr<OneshotSender<std::variant<T, std::exception_ptr>>> out,
         std::shared_ptr<detail::BlockSignal> sig) -> awaitable<void> {
        detail::BlockSignalOnExit on_exit{std::move(sig)};
        try {
          out->send(std::variant<T, std::exception_ptr>(std::in_place_index<0>, co_await std::move(b)));
        } catch (...) {
          out->send(std::variant<T, std::exception_ptr>(std::in_place_index<1>, std::current_exception()));
        }
      }(std::move(body), shared_tx, signal),
      "block_on");
  std::optional<std::variant<T, std::exception_ptr>> result;
  wait_done(
      [&] {
        if (!result) result = rx.try_recv();
        return result.has_value();
      },
      *signal);
  if (!result) throw std::runtime_error("block_on: task ended without a result");
  if (result->index() == 1) std::rethrow_exception(std::get<1>(*result));
  return std::move(std::get<0>(*result));
}

}  // namespace teskal::rt
