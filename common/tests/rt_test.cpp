#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/log.hpp"
#include "common/rt/channel.hpp"
#include "common/rt/oneshot.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/semaphore.hpp"
#include "common/rt/task.hpp"
#include "common/rt/time.hpp"
#include "common/rt/watch.hpp"

namespace teskal::rt {
namespace {

using namespace std::chrono_literals;

TEST(Task, AbortedReceiveLosesNothing) {
  Runtime rt(0);
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<int> got{-1};
  auto waiting = rt.spawn([](Receiver<int>& r, std::atomic<int>& g) -> awaitable<void> {
    auto v = co_await r.recv();
    g = v.value_or(-2);
  }(rx, got));
  rt.run_for(5ms);
  waiting.abort();
  rt.run_until([&] { return waiting.is_finished(); });
  EXPECT_EQ(got, -1);
  EXPECT_TRUE(tx.send_now(42));
  auto v = rt.block_on(rx.recv());
  EXPECT_EQ(v, 42);
}

TEST(Task, TimedOutReceivesUnderLoadLoseNothing) {
  // Receives that keep losing races against a short timer while another thread sends: every item must still
  // arrive exactly once.
  Runtime rt(2);
  auto [tx, rx] = channel<int>(8);
  constexpr int kItems = 5000;
  std::thread producer([sender = tx]() mutable {
    for (int i = 0; i < kItems; ++i) {
      int v = i;
      while (sender.try_send(v)) std::this_thread::yield();
    }
  });
  long long sum = 0;
  int count = 0;
  rt.block_on([](Receiver<int>& r, long long& s, int& c) -> awaitable<void> {
    while (c < kItems) {
      auto v = co_await timeout(std::chrono::microseconds(20), r.recv());
      if (v && *v) {
        s += **v;
        ++c;
      }
    }
  }(rx, sum, count));
  producer.join();
  EXPECT_EQ(count, kItems);
  EXPECT_EQ(sum, static_cast<long long>(kItems) * (kItems - 1) / 2);
}

TEST(Task, AbortStopsARunningTaskAtItsNextSuspension) {
  Runtime rt(1);
  std::atomic<bool> started{false}, release{false}, after{false};
  auto t = rt.spawn([](std::atomic<bool>& s, std::atomic<bool>& r, std::atomic<bool>& a) -> awaitable<void> {
    s = true;
    while (!r) std::this_thread::yield();  // busy, no suspension point
    co_await sleep(1h);
    a = true;
  }(started, release, after));
  while (!started) std::this_thread::yield();
  t.abort();
  release = true;
  EXPECT_TRUE(rt.run_until([&] { return t.is_finished(); }, 5s));
  EXPECT_FALSE(after);
}

// An abort lands on the task's strand, behind the task's own run: a task that never suspends learns of it
// through its own handle and suspends to let it in.
TEST(Task, ABusyTaskSeesItsAbortAsked) {
  Runtime rt(2);
  std::atomic<bool> started{false}, saw{false}, after{false};
  auto t = rt.spawn([](std::atomic<bool>& s, std::atomic<bool>& seen, std::atomic<bool>& a) -> awaitable<void> {
    // A child task, whose strand lies over its parent's executor, finds itself as well.
    auto child = spawn(co_await this_executor, []() -> awaitable<void> {
      const TaskHandle self = co_await this_task();
      EXPECT_TRUE(self);
      EXPECT_FALSE(self.abort_requested());
    }());
    co_await child.join();
    const TaskHandle self = co_await this_task();
    s = true;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!self.abort_requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    seen = self.abort_requested();
    co_await asio::post(co_await this_executor, use_awaitable);
    co_await asio::post(co_await this_executor, use_awaitable);
    a = true;
  }(started, saw, after));
  while (!started) std::this_thread::yield();
  t.abort();
  EXPECT_TRUE(rt.run_until([&] { return t.is_finished(); }, 30s));
  EXPECT_TRUE(saw);
  EXPECT_FALSE(after);
}

TEST(Task, AbortInsideATimeoutIsNoFailure) {
  auto sink = std::make_shared<log::MemorySink>();
  auto previous = log::set_sink(sink);
  {
    Runtime rt(1);
    auto t = rt.spawn([]() -> awaitable<void> { co_await timeout(1h, sleep(1h)); }());
    rt.run_until([] { return false; }, 50ms);
    t.abort();
    EXPECT_TRUE(rt.run_until([&] { return t.is_finished(); }, 5s));
  }
  log::set_sink(previous);
  EXPECT_TRUE(sink->find("task failed").empty()) << sink->dump();
}

TEST(Task, JoinAndRuntimeDropAbortsEverything) {
  auto rt = std::make_unique<Runtime>(2);
  auto [tx, rx] = channel<int>(1);
  std::atomic<int> unwound{0};
  struct Guard {
    std::atomic<int>& n;
    ~Guard() { ++n; }
  };
  for (int i = 0; i < 4; ++i) {
    rt->spawn([](Receiver<int>* r, std::atomic<int>& n) -> awaitable<void> {
      Guard g{n};
      co_await sleep(1h);
      (void)r;
    }(&rx, unwound));
  }
  auto short_task = rt->spawn([]() -> awaitable<void> { co_return; }());
  rt->block_on(short_task.join());
  EXPECT_TRUE(short_task.is_finished());
  rt.reset();
  EXPECT_EQ(unwound, 4);
}

TEST(Task, ChildTaskRunsBesideItsParent) {
  Runtime rt(2);
  std::atomic<bool> child_ran{false}, parent_saw{false};
  auto parent = rt.spawn([](std::atomic<bool>& ran, std::atomic<bool>& saw) -> awaitable<void> {
    auto ex = co_await this_executor;
    spawn(ex, [](std::atomic<bool>& r) -> awaitable<void> {
      co_await sleep(1ms);  // resumes through its strand, not inline in the parent
      r = true;
    }(ran));
    // Holds its strand without suspending: a child sharing that strand could not run meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ran && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(100us);
    saw = ran.load();
  }(child_ran, parent_saw));
  EXPECT_TRUE(rt.run_until([&] { return parent.is_finished(); }, 30s));
  EXPECT_TRUE(parent_saw);
}

TEST(Channel, BoundedSendersWaitAndClosedWhenSendersGone) {
  Runtime rt(0);
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.send_now(1));
  EXPECT_TRUE(tx.send_now(2));
  int three = 3;
  EXPECT_EQ(tx.try_send(three), SendError::Full);
  bool sent = false;
  auto t = rt.spawn([](Sender<int> s, bool& ok) -> awaitable<void> { ok = co_await s.send(3); }(tx, sent));
  rt.run_for(5ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rt.block_on(rx.recv()), 1);
  rt.run_until([&] { return sent; });
  EXPECT_TRUE(sent);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.recv()), 2);
  EXPECT_EQ(rt.block_on(rx.recv()), 3);
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  Runtime rt(0);
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(tx.send_now(1));
  bool result = true;
  auto t = rt.spawn([](Sender<int> s, bool& ok) -> awaitable<void> { ok = co_await s.send(2); }(tx, result));
  rt.run_for(2ms);
  { auto drop = std::move(rx); }
  rt.run_until([&] { return t.is_finished(); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Inbox, FairWhenBothLanesAreReady) {
  Runtime rt(0);
  auto parts = Inbox<int, std::string>::make(64, 0);
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(parts.a.send_now(i));
    EXPECT_TRUE(parts.b.send_now("e"));
  }
  int a = 0, b = 0;
  for (int i = 0; i < 64; ++i) {
    auto v = rt.block_on(parts.inbox.recv());
    ASSERT_TRUE(v);
    (v->index() == 0 ? a : b)++;
  }
  EXPECT_GT(a, 10);
  EXPECT_GT(b, 10);
  // The inbox ends when the first lane's senders are gone and it is drained, whatever the second holds.
  { auto drop = std::move(parts.a); }
  int left_a = 64 - a;
  for (int i = 0; i < left_a + (64 - b); ++i) ASSERT_TRUE(rt.block_on(parts.inbox.recv()));
  EXPECT_EQ(rt.block_on(parts.inbox.recv()), std::nullopt);
}

TEST(Oneshot, DroppedReceiverNeverBlocksSender) {
  auto [tx, rx] = oneshot<int>();
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  Runtime rt(0);
  auto [tx2, rx2] = oneshot<int>();
  { auto drop = std::move(tx2); }
  EXPECT_EQ(rt.block_on(rx2.recv()), std::nullopt);
  auto [tx3, rx3] = oneshot<std::string>();
  EXPECT_TRUE(tx3.send("reply"));
  EXPECT_EQ(rt.block_on(rx3.recv()), "reply");
}

// The reply, the drop of its receiver and the end of block_on race on three threads, and every other round
// the runtime is destroyed at once; ASan and TSan watch. Sender and receiver share the slot through reference
// counts and look at it only under its mutex, and block_on hands its result and its end over shared state.
// What this found: the replying thread, having queued the waiter's resumption, could still be inside Asio's
// queueing (and hold a copy of the waiter's executor) when the runtime finished that task and was destroyed.
// Wake-ups now pass the runtime's wake gate (wait_list.hpp), which the runtime drains before it goes.
TEST(Oneshot, ReplyReceiverDropAndBlockOnEndRace) {
  std::minstd_rand rng(7);
  for (int round = 0; round < 300; ++round) {
    auto rt = std::make_unique<Runtime>(2);
    auto [tx, rx] = oneshot<std::string>();
    const auto send_after = std::chrono::microseconds(rng() % 200);
    const auto wait_for = std::chrono::microseconds(rng() % 200);
    const bool send = rng() % 4 != 0;  // else the sender goes away without a reply
    std::thread replier([sender = std::move(tx), send_after, send]() mutable {
      std::this_thread::sleep_for(send_after);
      if (send) (void)sender.send(std::string(64, 'r'));
      auto drop = std::move(sender);
    });
    // The receiver lives in the awaited operation, so it is dropped as block_on's task ends.
    auto got = rt->block_on([](OneshotReceiver<std::string> r, Duration d) -> awaitable<std::optional<std::string>> {
      auto v = co_await timeout(d, r.recv());
      if (!v || !*v) co_return std::nullopt;
      co_return std::move(**v);
    }(std::move(rx), wait_for));
    if (got) {
      EXPECT_EQ(*got, std::string(64, 'r'));
    }
    if (round % 2) rt.reset();  // the runtime may go while the reply is still on its way
    replier.join();
  }
}

TEST(Watch, EveryPublishWakesEveryReceiverAndSenderGoneIsSeen) {
  Runtime rt(0);
  auto [tx, rx] = watch<int>(0);
  auto rx2 = rx;
  int woke = 0;
  auto waiter = [](WatchReceiver<int> r, int& w) -> awaitable<void> {
    if (co_await r.changed()) ++w;
  };
  auto t1 = rt.spawn(waiter(rx, woke));
  auto t2 = rt.spawn(waiter(rx2, woke));
  rt.run_for(2ms);
  EXPECT_FALSE(tx.send_if_changed(0));
  rt.run_for(2ms);
  EXPECT_EQ(woke, 0);
  EXPECT_TRUE(tx.send_if_changed(5));
  rt.run_until([&] { return woke == 2; });
  EXPECT_EQ(rx.get(), 5);
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

TEST(Semaphore, PermitsMoveAndReturn) {
  Runtime rt(0);
  Semaphore sem(2);
  auto p1 = sem.try_acquire();
  auto p2 = sem.try_acquire();
  ASSERT_TRUE(p1 && p2);
  EXPECT_FALSE(sem.try_acquire());
  Permit moved = std::move(*p1);
  bool got = false;
  auto t = rt.spawn([](Semaphore& s, bool& g) -> awaitable<void> {
    auto p = co_await s.acquire();
    g = true;
  }(sem, got));
  rt.run_for(2ms);
  EXPECT_FALSE(got);
  moved.release();
  rt.run_until([&] { return got; });
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Time, PausedClockDrivesTimeouts) {
  Runtime rt(0);
  Clock::pause();
  auto [tx, rx] = unbounded_channel<int>();
  std::optional<std::optional<int>> out;
  bool done = false;
  auto t = rt.spawn([](Receiver<int>& r, std::optional<std::optional<int>>& o, bool& d) -> awaitable<void> {
    o = co_await timeout(300ms, r.recv());
    d = true;
  }(rx, out, done));
  rt.run_for(20ms);
  EXPECT_FALSE(done);  // 20 ms of real time is no time at all on the paused clock
  Clock::advance(299ms);
  rt.run_for(10ms);
  EXPECT_FALSE(done);
  Clock::advance(1ms);
  rt.run_until([&] { return done; });
  Clock::resume();
  ASSERT_TRUE(done);
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(tx.send_now(9));
  EXPECT_EQ(rt.block_on(rx.recv()), 9);  // the timed-out receive took nothing
}

TEST(Time, IdleMeansEverythingDueHasRun) {
  // A chain of timers that all come due at one moment of the paused clock, each armed only when the one
  // before it fired: idle is reached once the last has run, and nothing before the clock moves.
  Runtime rt(0);
  Clock::pause();
  int steps = 0;
  auto t = rt.spawn([](int& n) -> awaitable<void> {
    co_await sleep(300ms);
    for (; n < 5; ++n) co_await sleep(0ms);
  }(steps));
  rt.run_until_idle();
  EXPECT_EQ(steps, 0);
  Clock::advance(299ms);
  rt.run_until_idle();
  EXPECT_EQ(steps, 0);
  Clock::advance(1ms);
  rt.run_until_idle();
  EXPECT_EQ(steps, 5);
  EXPECT_TRUE(t.is_finished());
  Clock::resume();
}

TEST(Blocking, RunsOffTheWorkers) {
  Runtime rt(1);
  auto main_id = std::this_thread::get_id();
  auto id = rt.block_on(spawn_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(id, main_id);
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
}

TEST(BlockOn, AnAbortedTaskEndsTheWaitWithAnError) {
  Runtime rt(2);
  // Aborts once the task runs: abort_all before block_on has spawned it finds nothing to abort, and the
  // task would sleep its hour.
  std::atomic<bool> running{false};
  std::thread aborter([&] {
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    abort_all(rt.executor());
  });
  EXPECT_THROW(rt.block_on([](std::atomic<bool>& r) -> awaitable<int> {
    r = true;
    co_await sleep(std::chrono::hours(1));
    co_return 1;
  }(running)),
               std::runtime_error);
  aborter.join();
}

}  // namespace
}  // namespace teskal::rt
