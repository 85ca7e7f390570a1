/*
 * Tests the connection driver end to end through DriverFixture, using doubles for the connector,
 * the firewall, the TUN provider and device, and the path reports. Each test starts the driver in
 * a kill-switch mode, sends commands such as connect, disconnect, set_kill_switch, path reports,
 * refresh and shutdown, and settles the connector's attempts by index. It then checks the
 * published status, the installed filter plan, and what reached the device and the tunnel peer.
 * Attempt indexes count from 0 for each FakeConnector, so a test that replaces `conn` restarts
 * that count.
 */
#include "service/driver/tests/driver_fixture.hpp"

#include "service/win/wfp/plan.hpp"

namespace teskal::service::driver::test {
namespace {

using testing::FakeConnector;
using testing::MemoryTunnel;
using K = TransportKind;
using M = KillSwitchMode;

// Adds the connector double that every test scripts, plus a helper that brings the latest attempt
// up as a connected tunnel.
class DriverTest : public DriverFixture {
 protected:
  // Always passes the test's current `conn`, so a test that assigns a new connector before calling
  // start gets a driver with fresh attempt numbering.
  void start(M mode) { DriverFixture::start(mode, conn); }
  // Settles the latest attempt with a tunnel; the tunnel's far side stays with the test.
  std::shared_ptr<testing::MemoryTunnelPeer> win(K kind, std::vector<IpNetwork> addrs = {net("10.64.0.2/32")}) {
    auto t = std::make_unique<MemoryTunnel>(std::move(addrs));
    auto peer = t->peer();
    // The latest attempt is index attempts()-1. EXPECT rather than ASSERT is used here because
    // gtest's ASSERT macros only work in functions returning void.
    EXPECT_TRUE(conn->succeed(conn->attempts() - 1, kind, std::move(t)));
    // Waits for Connected, so the returned peer belongs to a tunnel the driver has already taken
    // up.
    EXPECT_TRUE(until_state(ConnState::Connected));
    return peer;
  }

  std::shared_ptr<FakeConnector> conn = std::make_shared<FakeConnector>();
};

// The token count is set before start, so the status published at spawn already shows 12.
TEST_F(DriverTest, SpawnAppliesTheKillSwitchAndPublishes) {
  conn->tokens = 12;
  start(M::Persistent);
  auto s = published();
  EXPECT_EQ(s.state, ConnState::Idle);
  EXPECT_EQ(s.kill_switch, M::Persistent);
  EXPECT_TRUE(s.firewall_active);
  EXPECT_EQ(s.tokens_available, 12u);
  EXPECT_EQ(s.protocol_version, 5u);
  // In Persistent mode, spawning alone applies exactly one persistent plan before any connect.
  ASSERT_EQ(firewall->attempts().size(), 1u);
  EXPECT_TRUE(firewall->installed().persistent);
  // A Status request answers with the same snapshot that was published.
  EXPECT_EQ(status(), s);
}

TEST_F(DriverTest, ConnectRoad) {
  conn->set_targets("r1", std::vector<RelayTarget>{{443, 443, ip("2001:db8::9"), 1},
                                                   {443, 443, ip("192.0.2.9"), 0},
                                                   {8443, 8443, ip("192.0.2.9"), 1}});
  // One IPv4 and one IPv6 DNS server, so the family filtering in tun_config can be seen.
  conn->set_dns(K::MasqueH3, {ip("100.64.0.1"), ip("fd00:a17::1")});
  start(M::WhileConnecting);
  // In WhileConnecting mode with nothing under way, no filters are in force.
  EXPECT_FALSE(published().firewall_active);

  auto reply = connect("r1", M::WhileConnecting, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, ConnState::Connecting);
  EXPECT_EQ(reply->relay_id, "r1");
  // The relay is prepared before the attempt, and the device is opened on this first connect.
  EXPECT_EQ(conn->prepared(), std::vector<std::string>{"r1"});
  EXPECT_EQ(provider->opens, 1);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  EXPECT_EQ(conn->attempt_relay(0), "r1");
  // The relays are permitted before the race starts.
  auto plan = firewall->installed();
  EXPECT_TRUE(win::wfp::blocks_everything(plan));
  EXPECT_EQ(std::count_if(plan.filters.begin(), plan.filters.end(),
                          [](const auto& f) { return f.name == "teskal-permit-relay"; }),
            3);
  EXPECT_TRUE(published().firewall_active);

  auto peer = win(K::MasqueH3);
  auto s = published();
  EXPECT_EQ(s.transport, K::MasqueH3);
  EXPECT_EQ(s.relay_id, "r1");
  ASSERT_EQ(device->configs().size(), 1u);
  // The relays are sorted and deduplicated: the IPv4 address sorts before the IPv6 one. Only the
  // IPv4 DNS server is kept, and the MTU is 1280.
  TunConfig want{{net("10.64.0.2/32")}, {ip("192.0.2.9"), ip("2001:db8::9")}, {ip("100.64.0.1")}, 1280};
  EXPECT_EQ(device->configs()[0], want);  // IPv6 DNS dropped: the tunnel has no IPv6 address

  // Packets flow both ways.
  ASSERT_TRUE(device->inject_now(Packet(100, 1)));
  ASSERT_TRUE(peer->deliver(Packet(80, 2)));
  std::optional<Packet> up, down;
  // Both directions are polled in one loop because either can arrive first; each side stops
  // polling once it has its packet.
  ASSERT_TRUE(until([&] {
    if (!up) up = peer->from_tunnel->try_recv();
    if (!down) down = device->sent().try_recv();
    return up && down;
  }));
  EXPECT_EQ(*up, Packet(100, 1));
  EXPECT_EQ(*down, Packet(80, 2));

  auto d = disconnect();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, ConnState::Idle);
  EXPECT_FALSE(d->relay_id);
  EXPECT_FALSE(d->transport);
  // Disconnect removes the device configuration once and closes the tunnel. In WhileConnecting
  // mode it also removes every filter, which is the empty plan.
  EXPECT_EQ(device->deconfigures(), 1);
  ASSERT_TRUE(until([&] { return peer->is_closed(); }));
  EXPECT_EQ(firewall->installed(), win::wfp::FilterPlan{});
  EXPECT_EQ(provider->opens, 1);  // the device stays open for the driver's life
}

TEST_F(DriverTest, LostTunnelReassertsThenBlocksOrFails) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  // The same loss is run in both modes: Persistent ends in Blocking after a failed reconnect,
  // while Off ends in Failed with the attempt's code.
  for (auto mode : {M::Persistent, M::Off}) {
    SCOPED_TRACE(core::name(mode));
    // A fresh connector per mode restarts the attempt indexes, so index 1 below is always the
    // reconnect attempt.
    conn = std::make_shared<FakeConnector>();
    start(mode);
    connect("r1", mode);
    ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
    auto peer = win(K::Wg);
    // Closing the peer with an I/O error is how the tunnel is lost here.
    peer->close(transport::TransportError::io("socket: reset"));
    ASSERT_TRUE(until_state(ConnState::Reconnecting));
    EXPECT_TRUE(until([&] { return conn->attempts() == 2 && peer->is_closed(); }));
    // The relay stays selected while reconnecting.
    EXPECT_EQ(published().relay_id, "r1");

    ASSERT_TRUE(conn->fail(1, "timeout"));
    if (mode == M::Persistent) {
      ASSERT_TRUE(until_state(ConnState::Blocking));
      EXPECT_EQ(published().relay_id, "r1");
      // Blocking carries no reason, unlike Failed.
      EXPECT_FALSE(published().reason);
    } else {
      ASSERT_TRUE(until_state(ConnState::Failed));
      EXPECT_EQ(published().reason, "timeout");
    }
    // Shutting down ends this driver before the next iteration starts a new one.
    send(command::Shutdown{});
    ASSERT_TRUE(until([&] { return h.task.is_finished(); }));
  }
}

TEST_F(DriverTest, FailedFirstRaceAndAttemptStartFailures) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  // A relay whose targets lookup fails never starts an attempt; those cases have no `finish`.
  conn->set_targets("gone", err(std::string("unknown_relay")));
  conn->set_targets("unresolved", err(std::string("relay_unresolved")));
  start(M::Persistent);
  // This keeps the far side of the tunnel whose configure fails, so the test can check that the
  // driver closed it.
  std::shared_ptr<testing::MemoryTunnelPeer> unused_tunnel;
  struct Case {
    const char* relay;
    std::function<void(std::size_t attempt)> finish;  // null: fails before an attempt starts
    const char* reason;
  };
  const Case cases[] = {
      {"r1", [&](std::size_t i) { ASSERT_TRUE(conn->fail(i, "no_credentials")); }, "no_credentials"},
      {"gone", nullptr, "unknown_relay"},
      {"unresolved", nullptr, "relay_unresolved"},
      {"r1",
       [&](std::size_t i) {
         // The attempt succeeds but configuring the device fails, which must end in
         // tun_config_failed.
         device->set_configure_error("CreateUnicastIpAddressEntry failed: 87");
         auto t = std::make_unique<MemoryTunnel>(std::vector<IpNetwork>{net("10.64.0.2/32")});
         unused_tunnel = t->peer();
         ASSERT_TRUE(conn->succeed(i, K::Wg, std::move(t)));
       },
       "tun_config_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The new attempt's index equals the attempt count before the connect, e.g. 1 after the first
    // case has used index 0.
    auto attempts = conn->attempts();
    ASSERT_TRUE(connect(c.relay, M::Persistent));
    if (c.finish) {
      ASSERT_TRUE(until([&] { return conn->attempts() == attempts + 1; }));
      c.finish(attempts);
    }
    // The test waits on the reason rather than the state, since every case ends in the same Failed
    // state.
    ASSERT_TRUE(until([&] { return published().reason == c.reason; }));
    EXPECT_EQ(published().state, ConnState::Failed);  // a failed first race never blocks
    // A failed first race clears the relay, unlike a failed reconnect.
    EXPECT_FALSE(published().relay_id);
  }
  EXPECT_TRUE(unused_tunnel->is_closed());
}

TEST_F(DriverTest, TunUnavailable) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  // A failing open fails the connect with tun_unavailable before any attempt is made.
  provider->open_error = "WintunCreateAdapter failed: 5";
  start(M::WhileConnecting);
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until_state(ConnState::Failed));
  EXPECT_EQ(published().reason, "tun_unavailable");
  EXPECT_EQ(conn->attempts(), 0u);
  provider->open_error.reset();
  // Once the error is cleared, the next connect opens the device and starts an attempt, so a
  // failed open is retried on each connect.
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
}

TEST_F(DriverTest, StaleSuccessAfterDisconnectClosesItsTunnel) {
  start(M::WhileConnecting);
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  // The disconnect is handled first; the attempt's success is already on its way and arrives stale.
  auto [tx, rx] = rt::oneshot<Status>();
  // send_now queues the disconnect without waiting, so it is ahead of the attempt's success in the
  // driver's handling.
  ASSERT_TRUE(h.commands.send_now(command::Disconnect{std::move(tx)}));
  auto t = std::make_unique<MemoryTunnel>(std::vector<IpNetwork>{net("10.64.0.2/32")});
  auto peer = t->peer();
  ASSERT_TRUE(conn->succeed(0, K::Wg, std::move(t)));
  // The driver closes the tunnel from the stale success instead of taking it up.
  ASSERT_TRUE(until([&] { return peer->is_closed(); }));
  auto reply = rx.try_recv();  // sent before the stale event was looked at
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->state, ConnState::Idle);
  EXPECT_TRUE(status());
  EXPECT_EQ(published().state, ConnState::Idle);
  // The stale tunnel never configured the device.
  EXPECT_TRUE(device->configs().empty());
}

TEST_F(DriverTest, ARequesterThatIsGoneChangesNothing) {
  start(M::WhileConnecting);
  {
    auto [tx, rx] = rt::oneshot<Status>();
    // The reply receiver is dropped when this scope ends, before the driver answers.
    send(command::Connect{"r1", M::WhileConnecting, false, std::move(tx)});
  }  // the requester gives up at once
  // The connect is still carried out even though nobody is left to receive the reply.
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ConnState::Connecting);
}

TEST_F(DriverTest, ConnectWhileConnected) {
  start(M::WhileConnecting);
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  auto peer = win(K::Wg);

  // Connecting in the same mode while connected tears down the tunnel and reports Reconnecting to
  // the new relay. The deconfigure has already happened when the reply arrives.
  auto same_mode = connect("r2", M::WhileConnecting);
  ASSERT_TRUE(same_mode);
  EXPECT_EQ(same_mode->state, ConnState::Reconnecting);
  EXPECT_EQ(same_mode->relay_id, "r2");
  EXPECT_EQ(device->deconfigures(), 1);
  ASSERT_TRUE(until([&] { return peer->is_closed() && conn->attempts() == 2; }));
  EXPECT_EQ(conn->attempt_relay(1), "r2");

  peer = win(K::Wg);
  // A different mode reports Connecting instead, takes the new mode, and installs the persistent
  // plan.
  auto other_mode = connect("r3", M::Persistent);
  ASSERT_TRUE(other_mode);
  EXPECT_EQ(other_mode->state, ConnState::Connecting);
  EXPECT_EQ(other_mode->relay_id, "r3");
  EXPECT_EQ(other_mode->kill_switch, M::Persistent);
  EXPECT_EQ(device->deconfigures(), 2);
  ASSERT_TRUE(until([&] { return peer->is_closed() && conn->attempts() == 3; }));
  EXPECT_TRUE(firewall->installed().persistent);
}

TEST_F(DriverTest, SetKillSwitchOnlyWhenSettled) {
  start(M::WhileConnecting);
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  // While an attempt is racing, the mode change is not taken; the reply still shows the old mode.
  auto racing = set_kill_switch(M::Persistent);
  EXPECT_EQ(racing->kill_switch, M::WhileConnecting);
  EXPECT_EQ(racing->state, ConnState::Connecting);

  ASSERT_TRUE(conn->fail(0, "timeout"));
  ASSERT_TRUE(until_state(ConnState::Failed));
  auto applies = firewall->attempts().size();
  // Setting the mode already in force applies no plan.
  auto same = set_kill_switch(M::WhileConnecting);
  EXPECT_EQ(same->state, ConnState::Failed);  // same mode: nothing changes
  EXPECT_EQ(firewall->attempts().size(), applies);

  // A real change once settled resets Failed to Idle, clears the reason, and installs the
  // persistent plan.
  auto changed = set_kill_switch(M::Persistent);
  EXPECT_EQ(changed->state, ConnState::Idle);
  EXPECT_FALSE(changed->reason);
  EXPECT_EQ(changed->kill_switch, M::Persistent);
  EXPECT_TRUE(changed->firewall_active);
  EXPECT_TRUE(firewall->installed().persistent);
}

TEST_F(DriverTest, NetworkPathChanges) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  const std::uint64_t kEth = 5, kWifi = 6;
  using netpath::DefaultRoute;
  const auto eth = DefaultRoute{kEth, 10, ip("192.0.2.1"), ip("192.0.2.50")};
  const auto eth_v6 = DefaultRoute{kEth, 10, ip("fe80::1"), ip("2001:db8::50")};
  const auto eth_new_gw = DefaultRoute{kEth, 10, ip("192.0.2.254"), ip("192.0.2.50")};
  const auto wifi = DefaultRoute{kWifi, 5, ip("198.51.100.1"), ip("198.51.100.7")};
  // This is a default route on the tunnel device itself, which must not count as part of the path.
  const auto tunnel_default = DefaultRoute{device->luid(), 0, ip("0.0.0.0"), std::nullopt};
  // One relay address per family, so the route update below has one IPv4 and one IPv6 host route.
  conn->set_targets("r1", std::vector<RelayTarget>{{443, 443, ip("192.0.2.9"), 1}, {443, 443, ip("2001:db8::9"), 1}});
  start(M::WhileConnecting);

  // The first report only records the path, whatever it holds.
  path({wifi});
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  // Moving from wifi to ethernet while racing starts a new attempt.
  path({eth});
  ASSERT_TRUE(until([&] { return conn->attempts() == 2; }));  // a changed path restarts the race
  path({eth_new_gw});                                          // racing: a gateway change counts as a change
  ASSERT_TRUE(until([&] { return conn->attempts() == 3; }));

  // Connected over WireGuard: a gateway change only moves the relay routes; the tunnel's own default route is
  // left out of the snapshot.
  auto peer = win(K::Wg);
  // The interface is the same as the previous report, but the gateway differs from eth_new_gw.
  // Over WireGuard this only rebuilds the relay routes: a /32 and a /128 on kEth via each family's
  // gateway.
  path({eth, eth_v6, tunnel_default});
  ASSERT_TRUE(status());  // every earlier command has been handled
  EXPECT_EQ(published().state, ConnState::Connected);
  ASSERT_EQ(device->route_updates().size(), 1u);
  EXPECT_EQ(device->route_updates()[0],
            (std::vector<RouteEntry>{{kEth, ip("192.0.2.9"), 32, ip("192.0.2.1")},
                                     {kEth, ip("2001:db8::9"), 128, ip("fe80::1")}}));

  // A lost path changes nothing; its return restores nothing while connected.
  path({});
  // With the tunnel's own route left out, this matches the last recorded path, so no new attempt
  // starts.
  path({eth, eth_v6});
  ASSERT_TRUE(status());
  EXPECT_EQ(published().state, ConnState::Connected);
  EXPECT_EQ(conn->attempts(), 3u);

  // Over WireGuard a changed path stops the tunnel and races again.
  path({wifi});
  // A different interface while connected over WireGuard closes the tunnel and starts attempt 4.
  ASSERT_TRUE(until_state(ConnState::Reconnecting));
  ASSERT_TRUE(until([&] { return conn->attempts() == 4 && peer->is_closed(); }));

  // Over masque_h3 the tunnel would move by itself: Reassert turns into a lost tunnel in the same dispatch.
  win(K::MasqueH3);
  // Over masque_h3 the path change also ends in a new race, attempt 5, rather than a route update.
  path({eth});
  ASSERT_TRUE(until([&] { return conn->attempts() == 5; }));
  EXPECT_EQ(published().state, ConnState::Reconnecting);
}

TEST_F(DriverTest, BlockingRecoversWhenThePathReturns) {
  // A path with no IPv6 route.
  const netpath::DefaultRoute eth{5, 10, ip("192.0.2.1"), std::nullopt};
  start(M::Persistent);
  path({eth});
  connect("r1", M::Persistent);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  auto peer = win(K::Wg);
  peer->close();
  ASSERT_TRUE(until([&] { return conn->attempts() == 2; }));
  // The path is emptied before the reconnect fails, so the later report of eth is the path coming
  // back.
  path({});
  ASSERT_TRUE(conn->fail(1, "timeout"));
  ASSERT_TRUE(until_state(ConnState::Blocking));
  EXPECT_TRUE(published().firewall_active);
  path({eth});
  // While Blocking, the path's return starts a new race.
  ASSERT_TRUE(until_state(ConnState::Reconnecting));
  ASSERT_TRUE(until([&] { return conn->attempts() == 3; }));
}

TEST_F(DriverTest, RefreshWakesOnlyOnChange) {
  conn->tokens = 3;
  start(M::WhileConnecting);
  // A copy of the status receiver taken after start, so has_changed sees only later publications.
  auto rx = h.status;
  send(command::Refresh{});
  // A Refresh with an unchanged token count publishes nothing.
  ASSERT_TRUE(status());  // handled in order, and publishes nothing itself
  EXPECT_FALSE(rx.has_changed());
  conn->tokens = 35;
  send(command::Refresh{});
  ASSERT_TRUE(status());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get().tokens_available, 35u);
  // A Status request answers but publishes nothing.
  conn->tokens = 36;
  // A Status request reads the current count live but does not publish it.
  EXPECT_EQ(status()->tokens_available, 36u);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(DriverTest, FirewallErrorShowsUntilAnApplySucceeds) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  start(M::Persistent);
  ASSERT_TRUE(published().firewall_active);
  conn->set_targets("gone", err(std::string("unknown_relay")));
  // From here every plan apply fails.
  firewall->fail_with("FwpmTransactionCommit0 failed: 2150760450");
  // An attempt that fails with a code of its own: while the firewall error is set, it is what shows.
  (void)connect("gone", M::Persistent);
  ASSERT_TRUE(until_state(ConnState::Failed));
  EXPECT_EQ(published().reason, "firewall_error");
  // The full plan blocks everything and could not be installed: the attempt is not started.
  auto reply = connect("r1", M::Persistent);
  // The full plan could not be installed, so the connect fails at once with firewall_error and no
  // attempt starts. The earlier plan stays in force.
  EXPECT_EQ(reply->reason, "firewall_error");
  ASSERT_TRUE(until_state(ConnState::Failed));
  EXPECT_EQ(conn->attempts(), 0u);
  EXPECT_EQ(published().reason, "firewall_error");
  EXPECT_TRUE(published().firewall_active);  // left as it was

  // With applies succeeding again, unknown_relay shows through and a connect carries no reason.
  firewall->fail_with(std::nullopt);
  // Once a plan is in force again, a failure shows its own code.
  (void)connect("gone", M::Persistent);
  ASSERT_TRUE(until([&] { return published().reason == std::optional<std::string>("unknown_relay"); }));
  auto again = connect("r1", M::Persistent);
  EXPECT_FALSE(again->reason);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
}

TEST_F(DriverTest, FailedApplyOfANonBlockingPlanLetsTheAttemptGoOn) {
  log::ScopedSink guard(std::make_shared<log::MemorySink>());
  start(M::Off);
  firewall->fail_with("FwpmEngineOpen0 failed: 5");
  // In Off mode a failed apply is reported as the reason, but the attempt still starts.
  auto reply = connect("r1", M::Off);
  EXPECT_EQ(reply->state, ConnState::Connecting);
  EXPECT_EQ(reply->reason, "firewall_error");
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
}

TEST_F(DriverTest, PrepareIsGivenFourSeconds) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink guard(sink);
  // Prepare would take 30 s, far longer than the 4 s the driver allows it.
  conn->set_prepare_delay(30s);
  start(M::WhileConnecting);
  auto [tx, rx] = rt::oneshot<Status>();
  ASSERT_TRUE(h.commands.send_now(command::Connect{"r1", M::WhileConnecting, false, std::move(tx)}));
  ASSERT_TRUE(until([&] { return conn->prepared().size() == 1; }));  // the 4 s run from here
  // Meanwhile other commands wait.
  auto [stx, srx] = rt::oneshot<Status>();
  ASSERT_TRUE(h.commands.send_now(command::Status{std::move(stx)}));
  settle();
  // The clock is advanced by hand: 1 ms short of the limit nothing is answered, and the Status
  // queued behind the connect waits too.
  rt::Clock::advance(3999ms);
  settle();
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(srx.try_recv());
  rt::Clock::advance(1ms);
  std::optional<Status> reply;
  ASSERT_TRUE(until([&] { return (reply = rx.try_recv()).has_value(); }));
  EXPECT_EQ(reply->state, ConnState::Connecting);
  // After the timeout the connect proceeds, logs the timeout once, and starts the attempt.
  EXPECT_EQ(sink->find("prepare timed out").size(), 1u);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
}

TEST_F(DriverTest, ShutdownTearsDownAndAnswersNothingMore) {
  start(M::WhileConnecting);
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  auto peer = win(K::Wg);
  auto sink = path_sink(h.commands);
  auto status_rx = h.status;

  auto [tx, rx] = rt::oneshot<std::monostate>();
  // Shutdown replies once teardown is done, so the checks after it see the finished state.
  send(command::Shutdown{std::move(tx)});
  ASSERT_TRUE(rt.block_on(rx.recv()).has_value());
  EXPECT_TRUE(h.task.is_finished());
  EXPECT_EQ(device->deconfigures(), 1);
  ASSERT_TRUE(until([&] { return peer->is_closed(); }));
  // The status channel's sender has been released.
  EXPECT_FALSE(status_rx.sender_alive());

  EXPECT_FALSE(status());  // not answered
  // A path sink report fails once the driver has ended.
  EXPECT_FALSE(rt.block_on(sink->report({})));
}

TEST_F(DriverTest, EndsWhenEveryCommandSenderIsGone) {
  start(M::WhileConnecting);
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  // Dropping the only command sender ends the driver, which abandons the running attempt and
  // removes the device configuration.
  h.commands = {};
  ASSERT_TRUE(until([&] { return h.task.is_finished(); }));
  EXPECT_TRUE(until([&] { return conn->abandoned(0); }));
  EXPECT_EQ(device->deconfigures(), 1);
}

TEST_F(DriverTest, PathSinkQueuesReports) {
  start(M::WhileConnecting);
  auto sink = path_sink(h.commands);
  // The first report only records the path.
  EXPECT_TRUE(rt.block_on(sink->report({{5, 10, ip("192.0.2.1"), std::nullopt}})));
  connect("r1", M::WhileConnecting);
  ASSERT_TRUE(until([&] { return conn->attempts() == 1; }));
  // A report on another interface restarts the race.
  EXPECT_TRUE(rt.block_on(sink->report({{6, 10, ip("198.51.100.1"), std::nullopt}})));
  ASSERT_TRUE(until([&] { return conn->attempts() == 2; }));
}

TEST(LostReasonField, KeepsTransportDetailsOutOfTheLog) {
  // For tunnel send and recv failures only the part before the first ": " is kept. A tun read
  // reason is kept whole, as is a reason with no ": " at all.
  EXPECT_EQ(lost_reason_field("tunnel send: io: sendmsg: No buffer space available"), "tunnel send");
  EXPECT_EQ(lost_reason_field("tunnel recv: network unreachable or blocked"), "tunnel recv");
  EXPECT_EQ(lost_reason_field("tun read: adapter stopped"), "tun read: adapter stopped");
  EXPECT_EQ(lost_reason_field("tunnel closed"), "tunnel closed");
}

}  // namespace
}  // namespace teskal::service::driver::test
