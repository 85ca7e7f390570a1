// The connect road end to end: the driver with the real connector racing scripted transports.

#include "service/connector/connector.hpp"
#include "service/driver/tests/driver_fixture.hpp"

namespace teskal::service::driver::test {
namespace {

using testing::ScriptedTransport;
using testing::Step;
using transport::TransportError;
using K = TransportKind;
using M = KillSwitchMode;

class ConnectRoad : public DriverFixture {
 protected:
  void build(std::vector<Step> wg_steps, std::vector<Step> h3_steps, std::vector<Step> h2_steps) {
    dir->wg_key = "d2cta2V5";
    dir->iface = WgInterface{{net("10.64.0.2/32")}, {ip("10.64.0.1")}};
    dir->tokens = 4;
    Relay r;
    r.id = "se-sto-01";
    r.weight = 1;
    core::Endpoint wg_ep{K::Wg, "192.0.2.1", 51820, std::nullopt, std::nullopt, {}};
    core::Endpoint h3_ep{K::MasqueH3, "edge.example", 443, std::nullopt, std::nullopt, {ip("192.0.2.2")}};
    core::Endpoint h2_ep{K::MasqueH2, "edge.example", 443, std::nullopt, std::nullopt, {ip("192.0.2.2")}};
    r.endpoints = {wg_ep, h3_ep, h2_ep};
    dir->relays = {r};
    wg = std::make_shared<ScriptedTransport>(K::Wg, std::move(wg_steps));
    h3 = std::make_shared<ScriptedTransport>(K::MasqueH3, std::move(h3_steps));
    h2 = std::make_shared<ScriptedTransport>(K::MasqueH2, std::move(h2_steps));
    auto pins = std::make_shared<connector::Pins>();
    connector = std::make_shared<connector::CoreRaceConnector>(
        std::vector<std::shared_ptr<transport::Transport>>{wg, h3, h2}, dir, pins);
  }
  void advance(rt::Duration d) {
    settle();
    rt::Clock::advance(d);
    settle();
  }

  std::shared_ptr<testing::FakeDirectoryView> dir = std::make_shared<testing::FakeDirectoryView>();
  std::shared_ptr<ScriptedTransport> wg, h3, h2;
  std::shared_ptr<connector::CoreRaceConnector> connector;
};

TEST_F(ConnectRoad, ConnectLoseReassertDisconnect) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  const std::vector<IpNetwork> h3_addrs = {net("10.70.0.5/32"), net("fd00:a17::5/128")};
  build({Step::hang()}, {Step::succeed(100ms, h3_addrs)}, {Step::hang()});
  start(M::WhileConnecting, connector);

  auto reply = connect("se-sto-01", M::WhileConnecting);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, ConnState::Connecting);
  ASSERT_TRUE(until([&] { return wg->calls().size() == 1; }));
  advance(300ms);
  ASSERT_TRUE(until([&] { return h3->calls().size() == 1; }));
  advance(100ms);
  ASSERT_TRUE(until_state(ConnState::Connected));
  auto s = published();
  EXPECT_EQ(s.transport, K::MasqueH3);
  EXPECT_EQ(s.tokens_available, 3u);  // one token spent on the race
  ASSERT_TRUE(until([&] { return wg->live() == 0; }));  // the loser was aborted
  ASSERT_EQ(device->configs().size(), 1u);
  EXPECT_EQ(device->configs()[0],
            (TunConfig{h3_addrs, {ip("192.0.2.1"), ip("192.0.2.2")}, {ip("100.64.0.1"), ip("fd00:a17::1")}, 1280}));

  // The pump carries packets both ways.
  auto tunnel = h3->tunnels().at(0);
  ASSERT_TRUE(device->inject_now(Packet(1420, 0x45)));
  ASSERT_TRUE(tunnel->deliver(Packet(1420, 0x60)));
  std::optional<Packet> up, down;
  ASSERT_TRUE(until([&] {
    if (!up) up = tunnel->from_tunnel->try_recv();
    if (!down) down = device->sent().try_recv();
    return up && down;
  }));

  // The relay drops the connection: the engine reasserts with a new race.
  tunnel->close();
  ASSERT_TRUE(until_state(ConnState::Reconnecting));
  ASSERT_TRUE(until([&] { return wg->calls().size() == 2; }));
  advance(300ms);
  ASSERT_TRUE(until([&] { return h3->calls().size() == 2; }));
  advance(100ms);
  ASSERT_TRUE(until_state(ConnState::Connected));
  EXPECT_EQ(h3->tunnels().size(), 2u);
  EXPECT_EQ(device->configs().size(), 2u);

  auto d = disconnect();
  EXPECT_EQ(d->state, ConnState::Idle);
  ASSERT_TRUE(until([&] { return h3->tunnels().at(1)->is_closed(); }));
  EXPECT_EQ(firewall->installed(), win::wfp::FilterPlan{});
  EXPECT_TRUE(until([&] { return rt::live_tasks(rt.executor()) == 1; }));  // only the driver is left
}

TEST_F(ConnectRoad, FailedReassertionBlocksWithTheKillSwitchOn) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  build({Step::succeed(), Step::fail(TransportError::handshake_timeout())},
        {Step::fail(TransportError::auth_rejected())}, {Step::fail(TransportError::unreachable())});
  start(M::Persistent, connector);
  connect("se-sto-01", M::Persistent);
  ASSERT_TRUE(until_state(ConnState::Connected));
  EXPECT_EQ(published().transport, K::Wg);
  EXPECT_EQ(device->configs().at(0).addresses, dir->iface->addresses);

  wg->tunnels().at(0)->close();
  ASSERT_TRUE(until_state(ConnState::Reconnecting));
  ASSERT_TRUE(until([&] { return wg->calls().size() == 2; }));
  advance(300ms);
  advance(500ms);
  ASSERT_TRUE(until_state(ConnState::Blocking));
  auto s = published();
  EXPECT_EQ(s.relay_id, "se-sto-01");
  EXPECT_TRUE(s.firewall_active);
  EXPECT_FALSE(s.reason);
}

TEST_F(ConnectRoad, RaceTimeoutFailsTheFirstConnect) {
  build({Step::hang()}, {Step::hang()}, {Step::hang()});
  start(M::WhileConnecting, connector);
  connect("se-sto-01", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return wg->calls().size() == 1; }));
  advance(300ms);
  advance(500ms);
  advance(5199ms);
  EXPECT_EQ(published().state, ConnState::Connecting);
  advance(1ms);
  ASSERT_TRUE(until_state(ConnState::Failed));
  EXPECT_EQ(published().reason, "timeout");
  ASSERT_TRUE(until([&] { return wg->live() + h3->live() + h2->live() == 0; }));
}

}  // namespace
}  // namespace teskal::service::driver::test
