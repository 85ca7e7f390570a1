#pragma once
// Counting semaphore with movable permits. A permit returns to the semaphore when it is dropped.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/rt/asio.hpp"
#include "common/rt/wait_list.hpp"

namespace teskal::rt {

namespace detail {
struct SemaphoreState {
  explicit SemaphoreState(std::size_t n) : available(n) {}
  std::mutex mu;
  std::size_t available;
  WaitList waiters;
};
}  // namespace detail

class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release() {
    if (!s_) return;
    std::shared_ptr<detail::WaitNode> w;
    {
      std::lock_guard lock(s_->mu);
      ++s_->available;
      w = s_->waiters.take_one();
    }
    detail::wake(std::move(w));
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>(permits)) {}

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(s_->mu);
    if (s_->available == 0) return std::nullopt;
    --s_->available;
    return Permit(s_);
  }
  awaitable<Permit> acquire() {
    auto s = s_;
    for (;;) {
      if (auto p = try_acquire()) co_return std::move(*p);
      co_await detail::wait_on(s, s->mu, s->waiters, [&] { return s->available > 0; });
    }
  }
  std::size_t available() const {
    std::lock_guard lock(s_->mu);
    return s_->available;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace teskal::rt
