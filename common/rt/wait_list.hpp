#pragma once
// Waiting coroutines of the rt primitives. Every primitive keeps its state under one mutex and wakes
// waiters by readiness, never by handing them an item: a woken waiter takes what it needs itself once it
// runs again. So a waiter that is cancelled (its task aborted, or it lost an `||`) can never take an item
// with it, and nothing is lost.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/rt/asio.hpp"

namespace teskal::rt::detail {

// A move-only type-erased callable taking an error code.
class Completion {
 public:
  Completion() = default;
  template <class F>
  explicit Completion(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(std::error_code ec) {
    auto impl = std::move(impl_);
    impl->call(ec);
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(std::error_code ec) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call(std::error_code ec) override { f(ec); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

struct WaitNode {
  Completion complete;
};

// Wake-ups come from any thread, also from threads outside the runtime (a reply sent from the blocking pool
// or from a test's thread). Once a wake-up has queued the waiter's resumption, the runtime may finish that
// task and be destroyed before the waking thread has left Asio's queueing code and dropped its copy of the
// waiter's executor. The gate closes that window: a wake-up counts itself in while it touches the runtime,
// and the runtime, after its threads have stopped, closes the gate and waits until no wake-up is inside
// before its execution context goes.
struct WakeGate {
  std::atomic<std::size_t> inside{0};
  std::atomic<bool> closed{false};
};

class WakeGateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WakeGateService(asio::execution_context& ctx) : service(ctx) {}
  std::shared_ptr<WakeGate> gate() const { return gate_; }

 private:
  void shutdown() override {}
  std::shared_ptr<WakeGate> gate_ = std::make_shared<WakeGate>();
};

inline std::shared_ptr<WakeGate> wake_gate(asio::execution_context& ctx) {
  return asio::use_service<WakeGateService>(ctx).gate();
}

// Called by the runtime once no thread runs its context any more, before the context is destroyed.
inline void close_wake_gate(asio::execution_context& ctx) {
  auto gate = wake_gate(ctx);
  gate->closed.store(true);
  while (gate->inside.load() != 0) std::this_thread::yield();
}

// FIFO of waiting nodes; guarded by the owning primitive's mutex.
class WaitList {
 public:
  void push(std::shared_ptr<WaitNode> n) { nodes_.push_back(std::move(n)); }
  bool remove(const std::shared_ptr<WaitNode>& n) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (*it == n) {
        nodes_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool empty() const { return nodes_.empty(); }
  // Takes the first waiter; the caller completes it after releasing the lock.
  std::shared_ptr<WaitNode> take_one() {
    if (nodes_.empty()) return nullptr;
    auto n = std::move(nodes_.front());
    nodes_.pop_front();
    return n;
  }
  std::deque<std::shared_ptr<WaitNode>> take_all() { return std::exchange(nodes_, {}); }

 private:
  std::deque<std::shared_ptr<WaitNode>> nodes_;
};

inline void wake(std::shared_ptr<WaitNode> n) {
  if (n && n->complete) n->complete(std::error_code{});
}
inline void wake_all(std::deque<std::shared_ptr<WaitNode>> nodes) {
  for (auto& n : nodes) wake(std::move(n));
}

// Suspends until a waker completes the node, or until the coroutine is cancelled (then throws
// operation_aborted). `ready` is checked under `mu` first; when true the wait ends at once. `owner` keeps the
// mutex and list alive for a late cancellation.
//
// A waiter can be woken and cancelled at nearly the same time (it lost an `||` while its wake-up was already
// on the way). It must then take nothing: it throws, and hands the wake-up on to the next waiter so that no
// other waiter misses it.
template <class Ready>
awaitable<void> wait_on(std::shared_ptr<void> owner, std::mutex& mu, WaitList& list, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto gate = wake_gate(asio::query(ex, asio::execution::context));
        auto node = std::make_shared<WaitNode>();
        node->complete = Completion([h = std::move(handler), ex, gate](std::error_code ec) mutable {
          gate->inside.fetch_add(1);
          {
            // Handler and executor leave this lambda inside the gate, whether or not they are queued.
            auto e = std::move(ex);
            auto run = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
            if (!gate->closed.load()) asio::post(e, std::move(run));
          }
          gate->inside.fetch_sub(1);
        });
        {
          std::unique_lock lock(mu);
          if (ready()) {
            lock.unlock();
            wake(std::move(node));
            return;
          }
          list.push(node);
        }
        if (slot.is_connected()) {
          slot.assign([owner, &mu, &list, node](asio::cancellation_type) {
            std::unique_lock lock(mu);
            if (!list.remove(node)) return;  // already woken
            lock.unlock();
            node->complete(asio::error::operation_aborted);
          });
        }
      },
      use_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    std::shared_ptr<WaitNode> next;
    {
      std::lock_guard lock(mu);
      next = list.take_one();
    }
    wake(std::move(next));
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace teskal::rt::detail
