#pragma once
// One-shot reply slots. Sending never waits; a reply to a requester that is gone is dropped quietly. A
// receiver whose sender went away without sending sees nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/rt/asio.hpp"
#include "common/rt/wait_list.hpp"

namespace teskal::rt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // False when the receiver is gone (the value is dropped). Uses up the sender.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::deque<std::shared_ptr<detail::WaitNode>> waiters;
    {
      std::lock_guard lock(s->mu);
      s->sender_alive = false;
      if (!s->receiver_alive) return false;
      s->value.emplace(std::move(value));
      waiters = s->waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }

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
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nothing when the sender went away without sending. Cancelling the wait keeps the value
  // for a later recv().
  awaitable<std::optional<T>> recv() {
    auto s = s_;
    co_await detail::wait_on(s, s->mu, s->waiters, [&] { return s->value.has_value() || !s->sender_alive; });
    std::lock_guard lock(s->mu);
    std::optional<T> out = std::move(s->value);
    s->value.reset();
    co_return out;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }

 private:
  void drop() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped = std::move(s_->value);
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace teskal::rt
