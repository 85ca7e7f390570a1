#pragma once
// Latest-value cell: one sender publishes, any number of receivers read the newest value and wait for the
// next publish. Every publish wakes every waiting receiver; a receiver sees when the sender is gone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "common/rt/asio.hpp"
#include "common/rt/wait_list.hpp"

namespace teskal::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  // The newest value; marks it seen.
  T get() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // The newest value without marking it seen.
  T peek() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // Waits until a value newer than the last seen one is published; true then (the new value is marked seen
  // by the following get()). False when the sender is gone and nothing newer is left.
  awaitable<bool> changed() {
    auto s = s_;
    co_await detail::wait_on(s, s->mu, s->waiters, [&] { return s->version != seen_ || !s->sender_alive; });
    std::lock_guard lock(s->mu);
    if (s->version != seen_) {
      seen_ = s->version;
      co_return true;
    }
    co_return false;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }
  bool sender_alive() const {
    std::lock_guard lock(s_->mu);
    return s_->sender_alive;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Publishes and wakes every receiver.
  void send(T v) {
    std::deque<std::shared_ptr<detail::WaitNode>> waiters;
    {
      std::lock_guard lock(s_->mu);
      s_->value = std::move(v);
      ++s_->version;
      waiters = s_->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
  }
  // Publishes only when the value differs from the stored one; true when it did.
  bool send_if_changed(T v) {
    std::deque<std::shared_ptr<detail::WaitNode>> waiters;
    {
      std::lock_guard lock(s_->mu);
      if (s_->value == v) return false;
      s_->value = std::move(v);
      ++s_->version;
      waiters = s_->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
    return true;
  }
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(s_->mu);
    return WatchReceiver<T>(s_, s_->version);
  }

 private:
  void drop() {
    if (!s_) return;
    std::deque<std::shared_ptr<detail::WaitNode>> waiters;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_alive = false;
      waiters = s_->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
    s_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace teskal::rt
