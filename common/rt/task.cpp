#include "common/rt/task.hpp"

#include <unordered_set>

#include <asio/execution_context.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

#include "common/log.hpp"

namespace teskal::rt {
namespace detail {

struct TaskState : std::enable_shared_from_this<TaskState> {
  explicit TaskState(asio::strand<Executor> s, std::string n) : strand(std::move(s)), name(std::move(n)) {}
  // Released when the task ends or its runtime stops, so a handle that outlives the runtime holds nothing of it.
  std::optional<asio::strand<Executor>> strand;  // guarded by mu
  std::string name;
  asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> done{false};
  std::mutex mu;
  WaitList joiners;
};

// Registry of live tasks per execution context, so the runtime can abort them all when it stops.
class TaskRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<TaskState>& t) {
    std::lock_guard lock(mu_);
    live_.insert(t);
  }
  void remove(const std::shared_ptr<TaskState>& t) {
    std::lock_guard lock(mu_);
    live_.erase(t);
  }
  std::size_t abort_all() {
    std::vector<std::shared_ptr<TaskState>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.assign(live_.begin(), live_.end());
    }
    for (auto& t : tasks) TaskHandle(t).abort();
    return tasks.size();
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  // Each task has a strand of its own, so the strand names the task.
  std::shared_ptr<TaskState> find(const asio::strand<Executor>& strand) {
    std::lock_guard lock(mu_);
    for (const auto& t : live_) {
      std::lock_guard tl(t->mu);
      if (t->strand && *t->strand == strand) return t;
    }
    return nullptr;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    for (const auto& t : live_) {
      std::lock_guard tl(t->mu);
      t->strand.reset();
    }
    live_.clear();
  }
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<TaskState>> live_;
};

TaskRegistry& registry(const Executor& ex) {
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

}  // namespace detail

void TaskHandle::abort() const {
  if (!state_) return;
  auto st = state_;
  std::optional<asio::strand<Executor>> strand;
  {
    std::lock_guard lock(st->mu);
    if (st->done.load() || !st->strand) return;
    strand = st->strand;
  }
  st->abort_requested.store(true);
  asio::dispatch(*strand, [st] {
    if (!st->done.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::abort_requested() const { return state_ && state_->abort_requested.load(); }

bool TaskHandle::is_finished() const { return !state_ || state_->done.load(); }

awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto st = state_;
  co_await detail::wait_on(st, st->mu, st->joiners, [&] { return st->done.load(); });
}

TaskHandle spawn(const Executor& ex, awaitable<void> body, std::string_view name) {
  // A task spawned from inside another task gets the parent's strand as `ex`; a strand over that strand would
  // run the child in step with its parent, so the new strand goes over the strand's own executor.
  Executor base = ex;
  if (const auto* parent = ex.target<asio::strand<Executor>>()) base = parent->get_inner_executor();
  auto st = std::make_shared<detail::TaskState>(asio::make_strand(base), std::string(name));
  auto& reg = detail::registry(ex);
  reg.add(st);
  asio::co_spawn(*st->strand, std::move(body),
                 asio::bind_cancellation_slot(st->signal.slot(), [st, &reg](std::exception_ptr e) {
                   // An abort inside `a || b` fails both branches; Asio then reports the first of them.
                   for (int depth = 0; e && depth < 4; ++depth) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const asio::multiple_exceptions& me) {
                       e = me.first_exception();
                       continue;
                     } catch (...) {
                     }
                     break;
                   }
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const asio::system_error& se) {
                       if (se.code() != asio::error::operation_aborted)
                         log::error("teskal_service::rt", "task failed", {{"task", st->name}, {"e", se.what()}});
                     } catch (const std::exception& ex2) {
                       log::error("teskal_service::rt", "task failed", {{"task", st->name}, {"e", ex2.what()}});
                     } catch (...) {
                       log::error("teskal_service::rt", "task failed", {{"task", st->name}});
                     }
                   }
                   std::deque<std::shared_ptr<detail::WaitNode>> joiners;
                   {
                     std::lock_guard lock(st->mu);
                     st->done.store(true);
                     st->strand.reset();
                     joiners = st->joiners.take_all();
                   }
                   detail::wake_all(std::move(joiners));
                   reg.remove(st);
                 }));
  return TaskHandle(st);
}

awaitable<TaskHandle> this_task() {
  auto ex = co_await this_executor;
  const auto* strand = ex.target<asio::strand<Executor>>();
  if (!strand) co_return TaskHandle();
  co_return TaskHandle(detail::registry(ex).find(*strand));
}

std::size_t abort_all(const Executor& ex) { return detail::registry(ex).abort_all(); }
std::size_t live_tasks(const Executor& ex) { return detail::registry(ex).size(); }

}  // namespace teskal::rt
