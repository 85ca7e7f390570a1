#pragma once
// Monotonic time for timers and deadlines. Tests can pause it and move it forward by hand, so that timing
// rules (delays, deadlines, quiet periods) are tested on a controlled clock instead of by sleeping.

#include <chrono>
#include <optional>
#include <variant>

#include <asio/basic_waitable_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/wait_traits.hpp>

#include "common/rt/asio.hpp"

namespace teskal::rt {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // Test control: pause() freezes the clock; advance() moves a paused clock forward; resume() lets it run
  // again from where it stands.
  static void pause() noexcept;
  static void advance(duration d) noexcept;
  static void resume() noexcept;
  static bool paused() noexcept;
};

struct ClockTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = asio::basic_waitable_timer<Clock, ClockTraits>;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

awaitable<void> sleep(Duration d);
awaitable<void> sleep_until(TimePoint t);

namespace detail {
// When a task is aborted inside `a || b`, both branches fail and Asio reports multiple_exceptions; pass on
// the first (operation_aborted) so the abort reads as an abort, not as a failed task.
template <class T>
awaitable<T> first_error_only(awaitable<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}
}  // namespace detail

// Runs `op` for at most `d`; nothing when the time ran out first (then `op` has been cancelled).
template <class T>
awaitable<std::optional<T>> timeout(Duration d, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(co_await this_executor, d);
  auto r = co_await detail::first_error_only(std::move(op) || timer.async_wait(use_awaitable));
  // in_place: for an optional T, an empty result must stay "finished with nothing", not become "timed out".
  if (r.index() == 0) co_return std::optional<T>(std::in_place, std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// For operations without a result: true when `op` finished in time.
inline awaitable<bool> timeout(Duration d, awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(co_await this_executor, d);
  auto r = co_await detail::first_error_only(std::move(op) || timer.async_wait(use_awaitable));
  co_return r.index() == 0;
}

template <class T>
awaitable<std::optional<T>> timeout_at(TimePoint t, awaitable<T> op) {
  co_return co_await timeout(t - Clock::now(), std::move(op));
}

}  // namespace teskal::rt
