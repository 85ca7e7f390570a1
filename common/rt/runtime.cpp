#include "common/rt/runtime.hpp"

#include <asio/thread_pool.hpp>

namespace teskal::rt {

namespace detail {

struct BlockingPool : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx) : service(ctx), pool(4) {}
  void shutdown() override {
    pool.stop();
    pool.join();
  }
  asio::thread_pool pool;
};

void post_blocking(const Executor& ex, std::function<void()> work) {
  auto& bp = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  asio::post(bp.pool, std::move(work));
}

}  // namespace detail

Runtime::Runtime(unsigned workers) {
  guard_.emplace(ctx_.get_executor());
  try {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { ctx_.run(); });
  } catch (...) {
    // The destructor does not run for a constructor that throws: stop what did start.
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

Result<std::unique_ptr<Runtime>, Error> Runtime::build(unsigned workers) {
  try {
    return std::make_unique<Runtime>(workers);
  } catch (const std::system_error& e) {
    return err(Error(e.code().message()));
  }
}

Runtime::~Runtime() {
  shutdown();
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
  detail::close_wake_gate(ctx_);
}

void Runtime::wait_done(const std::function<bool()>& done, detail::BlockSignal& signal) {
  if (threads_.empty()) {
    while (!done()) {
      if (ctx_.stopped()) ctx_.restart();
      ctx_.run_one_for(std::chrono::milliseconds(1));
    }
    return;
  }
  // The service's main thread waits here for its whole life, so it sleeps until the task ends; the timed
  // wait only guards against a task whose frame is never destroyed.
  std::unique_lock lock(signal.mu);
  while (!done() && !signal.ended) signal.cv.wait_for(lock, std::chrono::milliseconds(100));
  done();  // takes a result sent just before the task ended
}

void Runtime::block_on(awaitable<void> body) {
  block_on<std::monostate>([](awaitable<void> b) -> awaitable<std::monostate> {
    co_await std::move(b);
    co_return std::monostate{};
  }(std::move(body)));
}

void Runtime::run_for(std::chrono::milliseconds real) {
  if (ctx_.stopped()) ctx_.restart();
  ctx_.run_for(real);
}

bool Runtime::run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (threads_.empty()) {
      if (ctx_.stopped()) ctx_.restart();
      ctx_.run_one_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

void Runtime::run_until_idle() {
  if (ctx_.stopped()) ctx_.restart();
  for (;;) {
    ctx_.poll();
    // A timer that came due is seen once the reactor's own timer has fired, at most a millisecond of real
    // time after it was last set (ClockTraits); a poll after longer than that which runs nothing finds the
    // runtime idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ctx_.poll() == 0) return;
  }
}

void Runtime::shutdown(std::chrono::milliseconds limit) {
  if (stopped_) return;
  stopped_ = true;
  auto ex = executor();
  abort_all(ex);
  run_until([&] { return live_tasks(ex) == 0; }, limit);
}

}  // namespace teskal::rt
