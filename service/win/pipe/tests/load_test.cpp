// Bounded load on the loopback pipe: four admitted clients make 10,000 status calls each while a subscriber
// follows a status that keeps changing. Nothing is lost, no reply goes to the wrong request, and the heap
// does not grow with the number of calls.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#if defined(TESKAL_ASAN)
// From the sanitizer runtime (GCC ships no header for it): live heap bytes, not counting the quarantine.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "common/rt/runtime.hpp"
#include "service/win/pipe/accept.hpp"
#include "service/win/pipe/instances.hpp"
#include "service/win/pipe/testing/fake_dispatcher.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "service/win/pipe/tests/world.hpp"

namespace teskal::service::win::pipe {
namespace {

using namespace std::chrono_literals;

std::size_t heap_in_use() {
#if defined(TESKAL_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::uint32_t tokens_of(const std::string& line) {
  auto at = line.find("\"tokens_available\":");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(line.substr(at + 19)));
}

// A client in this process: the console user's, admitted from the test program's folder as an unsigned
// development build.
class Client {
 public:
  Client() {
    auto c = platform::CreateFileW(kPipeName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                   platform::OPEN_EXISTING, platform::SECURITY_SQOS_PRESENT | platform::SECURITY_IDENTIFICATION);
    EXPECT_TRUE(c) << "CreateFileW failed: " << c.error();
    if (c) pipe_ = std::move(*c);
  }
  bool write(const std::string& line) {
    return pipe_.write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}).ok();
  }
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      std::uint8_t chunk[8192];
      auto n = pipe_.read(chunk);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(reinterpret_cast<char*>(chunk), *n);
    }
  }

 private:
  platform::PipeClient pipe_;
  std::string buf_;
};

TEST(PipeLoad, FourClientsAndASubscriber) {
  constexpr int kClients = 4;
  constexpr int kCalls = 10000;
  constexpr int kWarmup = 1000;
  testing::World world;
  auto driver = std::make_shared<testing::FakeDispatcher>();
  auto config = std::make_shared<ServiceConfig>();
  config->ui_install_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  config->dev_allow_unsigned = true;

  rt::Runtime rt(2);
  auto [stop_tx, stop_rx] = rt::watch(false);
  auto loop = rt.spawn(
      [](rt::WatchReceiver<bool> stop, SessionContext ctx) -> rt::awaitable<void> {
        EXPECT_TRUE(co_await accept_loop(std::move(stop), std::move(ctx)));
      }(std::move(stop_rx), SessionContext{config, driver->status, driver}),
      "accept loop");
  for (int i = 0; i < 1000 && !std::filesystem::exists(platform::pipe_socket_path(kPipeName)); ++i) {
    std::this_thread::sleep_for(5ms);
  }

  Client subscriber;
  subscriber.write(R"({"jsonrpc":"2.0","id":"sub","method":"subscribe"})" "\n");
  auto subscribed = subscriber.read_line();
  ASSERT_TRUE(subscribed);
  ASSERT_EQ(subscribed->rfind(R"({"jsonrpc":"2.0","id":"sub","result":)", 0), 0u) << *subscribed;

  std::atomic<bool> clients_done{false};
  std::atomic<std::uint32_t> published{0};
  std::thread publisher([&] {
    for (std::uint32_t t = 1; !clients_done.load(); ++t) {
      driver->publish(t);
      published.store(t);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::size_t heap_after_warmup = 0;
  std::barrier warmed(kClients, [&]() noexcept { heap_after_warmup = heap_in_use(); });
  std::atomic<int> mismatched{0}, lost{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client ui;
      for (int i = 0; i < kCalls; ++i) {
        if (i == kWarmup) warmed.arrive_and_wait();
        auto id = std::to_string(c * 1'000'000 + i);
        ui.write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"status"})" "\n");
        auto reply = ui.read_line();
        if (!reply) {
          lost.fetch_add(1);
          break;
        }
        if (reply->rfind(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocol_version":5,)", 0) != 0) {
          mismatched.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto heap_at_end = heap_in_use();
  clients_done = true;
  publisher.join();

  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_EQ(driver->calls.load(), kClients * kCalls + 1);
  // 36,000 calls after the warm-up: even a few bytes kept per call would show.
  EXPECT_LT(heap_at_end, heap_after_warmup + (1u << 20)) << heap_after_warmup << " -> " << heap_at_end;

  // The subscriber sees the status move forward only, up to the last one published.
  std::uint32_t last = 0, notifications = 0;
  while (last < published.load()) {
    auto n = subscriber.read_line();
    ASSERT_TRUE(n) << "stuck at " << last << " of " << published.load();
    ASSERT_EQ(n->rfind(R"({"jsonrpc":"2.0","method":"status_changed","params":)", 0), 0u) << *n;
    auto t = tokens_of(*n);
    ASSERT_GT(t, last);
    last = t;
    ++notifications;
  }
  EXPECT_GT(notifications, 0u);

  stop_tx.send(true);
  for (int i = 0; i < 1000 && !loop.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(loop.is_finished());
}

}  // namespace
}  // namespace teskal::service::win::pipe
