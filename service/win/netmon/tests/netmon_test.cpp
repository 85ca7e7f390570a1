#include "service/win/netmon/netmon.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/time.hpp"
#include "platform/base/platform.hpp"
#include "platform/iphlp/iphlp.hpp"

namespace teskal::service {
namespace {

using namespace std::chrono_literals;
using netpath::DefaultRoute;

// For the watch on the model's real notifications: waits until `pred` holds, for seconds at most.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FakeRoutes final : public Routes {
 public:
  std::string debug() const override { return "FakeRoutes"; }
  Result<std::vector<DefaultRoute>, Error> default_routes() override {
    ++reads;
    if (fail) return err(Error("GetIpForwardTable2 failed: 8"));
    return rows;
  }
  std::vector<DefaultRoute> rows;
  bool fail = false;
  int reads = 0;
};

class RecordingSink final : public PathSink {
 public:
  rt::awaitable<bool> report(std::vector<DefaultRoute> rows) override {
    std::lock_guard lock(mu);
    reports.push_back({rt::Clock::now(), std::move(rows)});
    co_return alive;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return reports.size();
  }
  std::mutex mu;
  std::vector<std::pair<rt::Clock::time_point, std::vector<DefaultRoute>>> reports;
  bool alive = true;
};

// The watcher on a paused clock, woken by hand.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::Clock::pause();
    t0_ = rt::Clock::now();
    auto [tx, rx] = rt::unbounded_channel<netmon::Wake>();
    tx_ = std::move(tx);
    task_ = runtime_.spawn(netpath::watch(netmon::Registration{}, std::move(rx), routes_, sink_));
    runtime_.run_until_idle();
  }
  void TearDown() override {
    task_.abort();
    runtime_.run_until_idle();
    rt::Clock::resume();
  }
  // Moves the clock forward in small steps, letting timers fire on the way.
  void advance(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= 10ms) {
      rt::Clock::advance(std::min(left, 10ms));
      runtime_.run_until_idle();
    }
  }
  void wake() {
    tx_.send_now(netmon::Wake{});
    runtime_.run_until_idle();
  }
  std::chrono::milliseconds at(std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(sink_->reports.at(i).first - t0_);
  }

  rt::Runtime runtime_{0};
  std::shared_ptr<FakeRoutes> routes_ = std::make_shared<FakeRoutes>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  rt::Sender<netmon::Wake> tx_;
  rt::TaskHandle task_;
  rt::Clock::time_point t0_;
};

TEST_F(Watch, ReportsAtStartEvenWithoutRoutes) {
  ASSERT_EQ(sink_->count(), 1u);
  EXPECT_TRUE(sink_->reports[0].second.empty());
}

TEST_F(Watch, ABurstIsReportedOnceAfterItsLastNotification) {
  for (int i = 0; i < 10; ++i) {
    wake();
    advance(100ms);
  }
  // Last wake-up at 900 ms: nothing until 750 ms after it.
  advance(500ms);
  EXPECT_EQ(sink_->count(), 1u);
  advance(300ms);
  ASSERT_EQ(sink_->count(), 2u);
  EXPECT_GE(at(1), 1640ms);
  EXPECT_LE(at(1), 1670ms);
  EXPECT_EQ(routes_->reads, 2);
}

TEST_F(Watch, ASteadyStreamIsReportedEveryThreeSeconds) {
  for (int i = 0; i < 14; ++i) {
    wake();
    advance(500ms);
  }
  ASSERT_GE(sink_->count(), 3u);
  EXPECT_GE(at(1), 2990ms);
  EXPECT_LE(at(1), 3020ms);
  EXPECT_GE(at(2) - at(1), 2990ms);
  EXPECT_LE(at(2) - at(1), 3020ms);
}

TEST_F(Watch, AFailedReadReportsNothing) {
  auto sink = std::make_shared<log::MemorySink>(log::Level::Debug);
  log::ScopedSink scoped(sink);
  routes_->fail = true;
  wake();
  advance(1s);
  EXPECT_EQ(sink_->count(), 1u);
  auto ev = sink->find("reading default routes failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(*ev[0].field("e"), "GetIpForwardTable2 failed: 8");
  EXPECT_EQ(ev[0].target, "teskal_service::netpath");
}

TEST_F(Watch, EndsWhenTheDriverIsGone) {
  sink_->alive = false;
  wake();
  advance(1s);
  EXPECT_EQ(sink_->count(), 2u);
  EXPECT_TRUE(task_.is_finished());
  EXPECT_TRUE(tx_.is_closed());  // the channel went with the watcher
}

// The real registration on the IP Helper model: a new default route is reported.
TEST(NetmonStart, ReportsModelChanges) {
  auto dir = std::filesystem::temp_directory_path() / ("teskal-netmon-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  platform::set_root_for_tests(dir);
  namespace p = teskal::platform;
  auto eth = p::iphlp::add_interface("Ethernet");
  p::MIB_IPINTERFACE_ROW iface;
  p::InitializeIpInterfaceEntry(&iface);
  iface.Family = AF_INET;
  iface.InterfaceLuid = eth;
  ASSERT_EQ(p::GetIpInterfaceEntry(&iface), 0u);
  iface.Metric = 25;
  ASSERT_EQ(p::SetIpInterfaceEntry(&iface), 0u);
  p::MIB_UNICASTIPADDRESS_ROW addr;
  p::InitializeUnicastIpAddressEntry(&addr);
  addr.InterfaceLuid = eth;
  addr.Address = p::SOCKADDR_INET::of(*IpAddr::parse("192.168.1.10"));
  addr.OnLinkPrefixLength = 24;
  ASSERT_EQ(p::CreateUnicastIpAddressEntry(&addr), 0u);

  rt::Runtime runtime(1);
  auto sink = std::make_shared<RecordingSink>();
  auto task = netmon::start(runtime.executor(), sink);
  ASSERT_TRUE(task);
  ASSERT_TRUE(eventually([&] { return sink->count() >= 1; }));
  ASSERT_EQ(sink->count(), 1u);

  p::MIB_IPFORWARD_ROW2 def;
  p::InitializeIpForwardEntry(&def);
  def.InterfaceLuid = eth;
  def.DestinationPrefix = {p::SOCKADDR_INET::of(IpAddr()), 0};
  def.NextHop = p::SOCKADDR_INET::of(*IpAddr::parse("192.168.1.1"));
  def.Metric = 10;
  ASSERT_EQ(p::CreateIpForwardEntry2(&def), 0u);
  ASSERT_TRUE(eventually([&] { return sink->count() >= 2; }));
  {
    std::lock_guard lock(sink->mu);
    const auto& rows = sink->reports[1].second;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DefaultRoute{eth, 35, *IpAddr::parse("192.168.1.1"), *IpAddr::parse("192.168.1.10")}));
  }
  task->abort();
  runtime.shutdown();
  platform::faults::inject("NotifyRouteChange2", 8);
  auto failed = netmon::start(runtime.executor(), sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "NotifyRouteChange2 failed: 8");
  platform::faults::clear();
  platform::set_root_for_tests({});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace teskal::service
