#pragma once
// Multi-producer single-consumer queues: bounded (senders wait while full) or unbounded; and Inbox, one
// receiver over two lanes (a bounded lane of commands and an unbounded lane of events, say) so a consumer
// never has to race two receives against each other.
//
// Senders are copyable; when every sender of a lane is gone the receiver sees the lane closed once it is
// drained. When the receiver is gone, sends fail and hand nothing on.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "common/rt/asio.hpp"
#include "common/rt/wait_list.hpp"

namespace teskal::rt {

namespace detail {

struct ChannelCore {
  std::mutex mu;
  WaitList recv_waiters;
  bool receiver_open = true;
};

template <class T>
struct Lane {
  explicit Lane(std::shared_ptr<ChannelCore> c, std::size_t cap) : core(std::move(c)), capacity(cap) {}
  std::shared_ptr<ChannelCore> core;
  std::size_t capacity;  // 0: unbounded
  std::deque<T> items;
  std::size_t senders = 1;
  WaitList send_waiters;

  bool has_room() const { return capacity == 0 || items.size() < capacity; }
  bool closed() const { return senders == 0; }
};

}  // namespace detail

enum class SendError { Full, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Lane<T>> l) : lane_(std::move(l)) {}
  Sender(const Sender& o) : lane_(o.lane_) {
    if (lane_) {
      std::lock_guard lock(lane_->core->mu);
      ++lane_->senders;
    }
  }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender tmp(o);
      std::swap(lane_, tmp.lane_);
    }
    return *this;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      lane_ = std::move(o.lane_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone (the value is dropped).
  awaitable<bool> send(T value) {
    auto lane = lane_;
    auto& core = *lane->core;
    for (;;) {
      std::shared_ptr<detail::WaitNode> waiter;
      {
        std::unique_lock lock(core.mu);
        if (!core.receiver_open) co_return false;
        if (lane->has_room()) {
          lane->items.push_back(std::move(value));
          waiter = core.recv_waiters.take_one();
          lock.unlock();
          detail::wake(std::move(waiter));
          co_return true;
        }
      }
      co_await detail::wait_on(lane, core.mu, lane->send_waiters,
                               [&] { return !core.receiver_open || lane->has_room(); });
    }
  }

  // Never waits. On failure the value stays with the caller.
  std::optional<SendError> try_send(T& value) {
    auto& core = *lane_->core;
    std::unique_lock lock(core.mu);
    if (!core.receiver_open) return SendError::Closed;
    if (!lane_->has_room()) return SendError::Full;
    lane_->items.push_back(std::move(value));
    auto waiter = core.recv_waiters.take_one();
    lock.unlock();
    detail::wake(std::move(waiter));
    return std::nullopt;
  }
  // try_send for values the caller does not want back.
  bool send_now(T value) { return !try_send(value).has_value(); }

  bool is_closed() const {
    std::lock_guard lock(lane_->core->mu);
    return !lane_->core->receiver_open;
  }
  explicit operator bool() const { return lane_ != nullptr; }

 private:
  void release() {
    if (!lane_) return;
    std::deque<std::shared_ptr<detail::WaitNode>> waiters;
    {
      std::lock_guard lock(lane_->core->mu);
      if (--lane_->senders == 0) waiters = lane_->core->recv_waiters.take_all();
    }
    detail::wake_all(std::move(waiters));
    lane_.reset();
  }
  std::shared_ptr<detail::Lane<T>> lane_;
};

namespace detail {
template <class T>
void close_receiver(const std::shared_ptr<Lane<T>>& lane) {
  std::deque<std::shared_ptr<WaitNode>> waiters;
  std::deque<T> dropped;
  {
    std::lock_guard lock(lane->core->mu);
    lane->core->receiver_open = false;
    waiters = lane->send_waiters.take_all();
    dropped.swap(lane->items);
  }
  wake_all(std::move(waiters));
}
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Lane<T>> l) : lane_(std::move(l)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (lane_) detail::close_receiver(lane_);
      lane_ = std::move(o.lane_);
    }
    return *this;
  }
  ~Receiver() {
    if (lane_) detail::close_receiver(lane_);
  }

  // The next value; nothing once every sender is gone and the queue is drained. A receive that is cancelled
  // takes nothing out of the queue.
  awaitable<std::optional<T>> recv() {
    auto lane = lane_;
    auto& core = *lane->core;
    for (;;) {
      if (auto v = try_recv()) co_return v;
      {
        std::lock_guard lock(core.mu);
        if (lane->items.empty() && lane->closed()) co_return std::nullopt;
      }
      co_await detail::wait_on(lane, core.mu, core.recv_waiters,
                               [&] { return !lane->items.empty() || lane->closed(); });
    }
  }

  std::optional<T> try_recv() {
    auto& core = *lane_->core;
    std::unique_lock lock(core.mu);
    if (lane_->items.empty()) return std::nullopt;
    T v = std::move(lane_->items.front());
    lane_->items.pop_front();
    auto waiter = lane_->send_waiters.take_one();
    lock.unlock();
    detail::wake(std::move(waiter));
    return v;
  }

  std::size_t size() const {
    std::lock_guard lock(lane_->core->mu);
    return lane_->items.size();
  }
  explicit operator bool() const { return lane_ != nullptr; }

 private:
  std::shared_ptr<detail::Lane<T>> lane_;
};

// capacity 0 makes an unbounded queue.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore>();
  auto lane = std::make_shared<detail::Lane<T>>(core, capacity);
  return {Sender<T>(lane), Receiver<T>(lane)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(0);
}

// One receiver over two lanes. recv() takes from whichever lane has a value; when both have one, the lane
// is chosen at random each time so neither starves. The inbox ends when every sender of the first lane is
// gone and that lane is drained.
template <class A, class B>
class Inbox {
 public:
  struct Parts;
  static Parts make(std::size_t capacity_a, std::size_t capacity_b) {
    auto core = std::make_shared<detail::ChannelCore>();
    auto a = std::make_shared<detail::Lane<A>>(core, capacity_a);
    auto b = std::make_shared<detail::Lane<B>>(core, capacity_b);
    return Parts{Sender<A>(a), Sender<B>(b), Inbox(a, b)};
  }

  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  Inbox(Inbox&&) noexcept = default;
  Inbox& operator=(Inbox&&) noexcept = delete;
  ~Inbox() {
    if (a_) {
      detail::close_receiver(a_);
      detail::close_receiver(b_);
    }
  }

  awaitable<std::optional<std::variant<A, B>>> recv() {
    auto a = a_;
    auto b = b_;
    auto& core = *a->core;
    for (;;) {
      {
        std::unique_lock lock(core.mu);
        bool has_a = !a->items.empty(), has_b = !b->items.empty();
        if (has_a || has_b) {
          bool take_a = has_a && (!has_b || coin());
          std::shared_ptr<detail::WaitNode> waiter;
          std::optional<std::variant<A, B>> out;
          if (take_a) {
            out.emplace(std::in_place_index<0>, std::move(a->items.front()));
            a->items.pop_front();
            waiter = a->send_waiters.take_one();
          } else {
            out.emplace(std::in_place_index<1>, std::move(b->items.front()));
            b->items.pop_front();
            waiter = b->send_waiters.take_one();
          }
          lock.unlock();
          detail::wake(std::move(waiter));
          co_return out;
        }
        if (a->closed()) co_return std::nullopt;
      }
      co_await detail::wait_on(a, core.mu, core.recv_waiters,
                               [&] { return !a->items.empty() || !b->items.empty() || a->closed(); });
    }
  }

 private:
  Inbox(std::shared_ptr<detail::Lane<A>> a, std::shared_ptr<detail::Lane<B>> b) : a_(std::move(a)), b_(std::move(b)) {}
  bool coin() {
    bits_ = bits_ ? bits_ : (std::random_device{}() | 1u);
    bits_ ^= bits_ << 13;
    bits_ ^= bits_ >> 17;
    bits_ ^= bits_ << 5;
    return bits_ & 1u;
  }
  std::shared_ptr<detail::Lane<A>> a_;
  std::shared_ptr<detail::Lane<B>> b_;
  std::uint32_t bits_ = 0;
};

template <class A, class B>
struct Inbox<A, B>::Parts {
  Sender<A> a;
  Sender<B> b;
  Inbox<A, B> inbox;
};

}  // namespace teskal::rt
