/*
 * Tests the two coroutines the driver spawns. packet_pump moves packets between a TunDevice and a
 * tunnel and reports its first failure as TunnelLost. connect_task runs one connector attempt and
 * reports its success or failure. Both tag their event with the generation they were given. The
 * fixture owns a runtime and an unbounded event channel that takes the place of the driver's
 * queue. Its helpers run the runtime until a condition holds or 5 s pass.
 */
#include <gtest/gtest.h>

#include "common/rt/runtime.hpp"
#include "service/driver/tasks.hpp"
#include "service/engine_interfaces/testing/scripted.hpp"

namespace teskal::service::driver {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnector;
using testing::MemoryTunDevice;
using testing::MemoryTunnel;
using testing::MemoryTunnelPeer;
using transport::TransportError;

// The size comes first and every byte equals the tag, e.g. pkt(3) is 60 bytes of 3.
Packet pkt(std::uint8_t tag, std::size_t size = 60) { return Packet(size, tag); }

struct PumpFixture : ::testing::Test {
  PumpFixture() {
    // The sender goes to the tasks under test, and the receiver stays with the test.
    auto [tx, rx] = rt::unbounded_channel<DriverEvent>();
    events_tx = std::move(tx);
    events = std::move(rx);
  }
  rt::TaskHandle start_pump(std::unique_ptr<transport::Tunnel> t, std::uint64_t gen = 7) {
    return rt.spawn(packet_pump(device, std::move(t), events_tx, gen), "pump");
  }
  std::optional<DriverEvent> next_event() {
    std::optional<DriverEvent> ev;
    // Returns nullopt if no event arrives within 5 s.
    rt.run_until([&] { return (ev = events.try_recv()).has_value(); }, 5s);
    return ev;
  }
  std::vector<Packet> take(rt::Receiver<Packet>& rx, std::size_t n) {
    std::vector<Packet> out;
    rt.run_until(
        [&] {
          while (auto p = rx.try_recv()) out.push_back(std::move(*p));
          return out.size() >= n;
        },
        5s);
    return out;
  }

  rt::Runtime rt{0};
  std::shared_ptr<MemoryTunDevice> device = std::make_shared<MemoryTunDevice>();
  rt::Sender<DriverEvent> events_tx;
  rt::Receiver<DriverEvent> events;
};

TEST_F(PumpFixture, MovesPacketsBothWaysInOrder) {
  auto tunnel = std::make_unique<MemoryTunnel>();
  auto peer = tunnel->peer();
  auto pump = start_pump(std::move(tunnel));
  // Bursts in turn, so each direction sits idle in its receive while the other one works.
  for (int burst = 0; burst < 4; ++burst) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(device->inject_now(pkt(static_cast<std::uint8_t>(i), 1420)));
    auto up = take(*peer->from_tunnel, 50);
    ASSERT_EQ(up.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(up[i], pkt(static_cast<std::uint8_t>(i), 1420));
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(peer->deliver(pkt(static_cast<std::uint8_t>(100 + i))));
      if (i % 10 == 0) {
        ASSERT_TRUE(peer->deliver(Packet{}));  // a consumed control message: nothing to write
      }
    }
    auto down = take(device->sent(), 50);
    ASSERT_EQ(down.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(down[i], pkt(static_cast<std::uint8_t>(100 + i)));
  }
  rt.run_until_idle();
  EXPECT_EQ(device->sent().try_recv(), std::nullopt);
  EXPECT_EQ(events.try_recv().has_value(), false);
  // After the bursts nothing extra is written, no event is sent, and the pump is still running.
  EXPECT_FALSE(pump.is_finished());

  pump.abort();
  ASSERT_TRUE(rt.run_until([&] { return pump.is_finished(); }));
  // Aborting the pump closes its tunnel.
  EXPECT_TRUE(peer->is_closed());
  EXPECT_FALSE(events.try_recv().has_value());  // an aborted pump reports nothing
}

TEST_F(PumpFixture, FirstFailureEndsThePumpWithItsReason) {
  struct Case {
    const char* want;
    std::function<void(MemoryTunnelPeer&, MemoryTunDevice&)> break_it;
  };
  // Each case breaks one of the four directions and expects the failure prefixed by where it
  // happened: tunnel send, tunnel recv, tun read or tun write.
  const Case cases[] = {
      {"tunnel send: network unreachable or blocked",
       [](MemoryTunnelPeer& p, MemoryTunDevice& d) {
         p.fail_send = TransportError::unreachable();
         d.inject_now(pkt(1));
       }},
      {"tunnel recv: io: capsule too large", [](MemoryTunnelPeer& p,
                                                MemoryTunDevice&) { p.close(TransportError::io("capsule too large")); }},
      {"tun read: adapter stopped", [](MemoryTunnelPeer&, MemoryTunDevice& d) { d.stop_input(); }},
      {"tun write: ring full",
       [](MemoryTunnelPeer& p, MemoryTunDevice& d) {
         d.set_send_error("ring full");
         p.deliver(pkt(2));
       }},
  };
  for (const auto& c : cases) {
    // A fresh device per case, because the read and write cases leave the old one broken.
    device = std::make_shared<MemoryTunDevice>();
    auto tunnel = std::make_unique<MemoryTunnel>();
    auto peer = tunnel->peer();
    auto pump = start_pump(std::move(tunnel), 9);
    // The pump is run to its waits before anything breaks.
    rt.run_until_idle();
    c.break_it(*peer, *device);
    auto ev = next_event();
    ASSERT_TRUE(ev) << c.want;
    EXPECT_EQ(ev->generation, 9u);
    auto* lost = std::get_if<event::TunnelLost>(&ev->what);
    ASSERT_TRUE(lost) << c.want;
    EXPECT_EQ(lost->reason, c.want);
    ASSERT_TRUE(rt.run_until([&] { return pump.is_finished(); }));
    EXPECT_TRUE(peer->is_closed()) << c.want;
  }
}

// Always has a packet ready, so its direction of the pump never has to wait.
class EndlessDevice final : public TunDevice {
 public:
  std::string debug() const override { return "EndlessDevice"; }
  rt::awaitable<Result<Packet, Error>> recv() override {
    // The pre-increment makes the kLimit-th call fail, which ends the pump if the test runs that
    // long.
    if (++produced == kLimit) co_return err(Error("done"));
    co_return Packet(1420, 0xab);
  }
  rt::awaitable<Result<void, Error>> send(Packet) override {
    written_at.push_back(produced);
    co_return ok_v;
  }
  std::uint64_t luid() const override { return 1; }
  Result<void, Error> configure(const TunConfig&) override { return ok_v; }
  void deconfigure() override {}
  Result<void, Error> update_relay_routes(const std::vector<RouteEntry>&) override { return ok_v; }

  static constexpr int kLimit = 100000;
  int produced = 0;
  std::vector<int> written_at;  // how many packets the busy side had produced when each one was written
};

TEST_F(PumpFixture, ABusyDirectionDoesNotStarveTheOther) {
  auto busy = std::make_shared<EndlessDevice>();
  auto tunnel = std::make_unique<MemoryTunnel>();
  // Ten packets wait on the tunnel before the pump starts, while the device side never runs dry.
  for (int i = 0; i < 10; ++i) tunnel->deliver(pkt(static_cast<std::uint8_t>(i)));
  auto pump = rt.spawn(packet_pump(busy, std::move(tunnel), events_tx, 1), "pump");
  ASSERT_TRUE(rt.run_until([&] { return busy->written_at.size() == 10; }, 20s));
  // All ten must be written before 1000 of the device's packets have been produced, so the tunnel
  // direction got turns while the other stayed busy.
  EXPECT_LT(busy->written_at.back(), 1000);
  pump.abort();
  rt.run_until([&] { return pump.is_finished(); });
}

struct ConnectTaskFixture : PumpFixture {
  std::shared_ptr<FakeConnector> conn = std::make_shared<FakeConnector>();
};

TEST_F(ConnectTaskFixture, ReportsTheOutcomeWithItsGeneration) {
  // Runs with generation 3 and then 4, and each event must carry its own generation.
  rt.spawn(connect_task("r1", conn, events_tx, 3));
  ASSERT_TRUE(rt.run_until([&] { return conn->attempts() == 1; }));
  EXPECT_EQ(conn->attempt_relay(0), "r1");
  ASSERT_TRUE(conn->succeed(0, TransportKind::MasqueH2, std::make_unique<MemoryTunnel>()));
  auto ev = next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->generation, 3u);
  auto* ok = std::get_if<event::AttemptSucceeded>(&ev->what);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transport, TransportKind::MasqueH2);
  EXPECT_TRUE(ok->tunnel);

  rt.spawn(connect_task("r2", conn, events_tx, 4));
  ASSERT_TRUE(rt.run_until([&] { return conn->attempts() == 2; }));
  ASSERT_TRUE(conn->fail(1, "timeout"));
  ev = next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->generation, 4u);
  ASSERT_TRUE(std::holds_alternative<event::AttemptFailed>(ev->what));
  EXPECT_EQ(std::get<event::AttemptFailed>(ev->what).code, "timeout");
}

TEST_F(ConnectTaskFixture, AbortedTaskReportsNothing) {
  auto t = rt.spawn(connect_task("r1", conn, events_tx, 1));
  ASSERT_TRUE(rt.run_until([&] { return conn->attempts() == 1; }));
  t.abort();
  ASSERT_TRUE(rt.run_until([&] { return t.is_finished(); }));
  // Aborting the task abandons the attempt, so a later success is refused and no event is sent.
  EXPECT_TRUE(conn->abandoned(0));
  EXPECT_FALSE(conn->succeed(0, TransportKind::Wg, std::make_unique<MemoryTunnel>()));
  rt.run_until_idle();
  EXPECT_FALSE(events.try_recv().has_value());
}

TEST_F(ConnectTaskFixture, LateTunnelIsClosedWhenTheDriverHasEnded) {
  auto t = rt.spawn(connect_task("r1", conn, events_tx, 1));
  ASSERT_TRUE(rt.run_until([&] { return conn->attempts() == 1; }));
  // Dropping the receiver means the event cannot be delivered, so the task must close the tunnel
  // itself.
  events = {};  // the driver is gone
  auto tunnel = std::make_unique<MemoryTunnel>();
  auto peer = tunnel->peer();
  ASSERT_TRUE(conn->succeed(0, TransportKind::Wg, std::move(tunnel)));
  ASSERT_TRUE(rt.run_until([&] { return t.is_finished(); }));
  EXPECT_TRUE(peer->is_closed());
}

}  // namespace
}  // namespace teskal::service::driver
