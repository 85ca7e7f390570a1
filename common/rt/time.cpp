#include "common/rt/time.hpp"

#include <atomic>

namespace teskal::rt {
namespace {
std::atomic<bool> g_paused{false};
std::atomic<Clock::rep> g_frozen{0};  // the paused clock's reading
std::atomic<Clock::rep> g_offset{0};  // added to the steady clock while running
}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_paused.load(std::memory_order_acquire)) return time_point(duration(g_frozen.load()));
  return time_point(std::chrono::steady_clock::now().time_since_epoch() + duration(g_offset.load()));
}

void Clock::pause() noexcept {
  g_frozen.store(now().time_since_epoch().count());
  g_paused.store(true, std::memory_order_release);
}

void Clock::advance(duration d) noexcept { g_frozen.fetch_add(d.count()); }

void Clock::resume() noexcept {
  auto frozen = g_frozen.load();
  auto real = std::chrono::steady_clock::now().time_since_epoch().count();
  g_offset.store(frozen - real);
  g_paused.store(false, std::memory_order_release);
}

bool Clock::paused() noexcept { return g_paused.load(); }

// While paused, the reactor checks the frozen clock again every millisecond of real time.
Clock::duration ClockTraits::to_wait_duration(const Clock::duration& d) {
  if (Clock::paused() && d > std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  return d;
}

Clock::duration ClockTraits::to_wait_duration(const Clock::time_point& t) {
  auto now = Clock::now();
  if (now >= t) return Clock::duration::zero();
  return to_wait_duration(t - now);
}

awaitable<void> sleep(Duration d) {
  Timer t(co_await this_executor, d);
  co_await t.async_wait(use_awaitable);
}

awaitable<void> sleep_until(TimePoint tp) {
  Timer t(co_await this_executor, tp);
  co_await t.async_wait(use_awaitable);
}

}  // namespace teskal::rt
