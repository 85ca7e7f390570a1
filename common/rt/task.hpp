#pragma once
// Tasks: coroutines spawned on an executor, each on its own strand, that can be aborted. An aborted task
// stops at its current suspension point, or at its next one if it is running, and unwinds, dropping what
// it owns. Dropping a TaskHandle detaches the task; the runtime aborts every task still running when it
// stops.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/rt/asio.hpp"
#include "common/rt/wait_list.hpp"

namespace teskal::rt {

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

  // Idempotent; safe from any thread.
  void abort() const;
  // abort() was called, though the abort may not have reached the task yet: it lands on the task's strand,
  // behind the task's own run. A task that can go on without suspending (its next batch of work always
  // ready) suspends when this holds, so that the abort lands.
  bool abort_requested() const;
  bool is_finished() const;
  // Waits until the task has ended (normally or aborted).
  awaitable<void> join() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// A handle that aborts its task when it is dropped or replaced.
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle h) : h_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~ScopedTask() { h_.abort(); }
  void abort() { h_.abort(); }
  const TaskHandle& handle() const { return h_; }
  explicit operator bool() const { return static_cast<bool>(h_); }

 private:
  TaskHandle h_;
};

// Starts `body` on its own strand of `ex`. `name` shows in the log when the task fails with an exception.
TaskHandle spawn(const Executor& ex, awaitable<void> body, std::string_view name = "task");

// The handle of the task the calling coroutine runs in; empty outside a task started by spawn().
awaitable<TaskHandle> this_task();

// Aborts every task spawned on the execution context of `ex` that is still running; returns how many ran.
std::size_t abort_all(const Executor& ex);
// Number of tasks spawned on the context of `ex` that have not ended.
std::size_t live_tasks(const Executor& ex);

}  // namespace teskal::rt
