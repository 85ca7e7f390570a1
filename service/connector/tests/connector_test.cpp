#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "service/connector/connector.hpp"
#include "service/engine_interfaces/testing/scripted.hpp"

namespace teskal::service::connector {
namespace {

using namespace std::chrono_literals;
using core::Endpoint;
using rt::Clock;
using testing::ScriptedTransport;
using testing::Step;
using transport::TransportError;
using K = TransportKind;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

Endpoint ep(K kind, std::string host, std::uint16_t port = 443, std::vector<IpAddr> addrs = {},
            std::optional<std::uint16_t> range_end = std::nullopt) {
  Endpoint e;
  e.transport = kind;
  e.host = std::move(host);
  e.port = port;
  e.port_range_end = range_end;
  e.addrs = std::move(addrs);
  return e;
}

using Outcome = Result<ConnectedTunnel, std::string>;

class ConnectorTest : public ::testing::Test {
 protected:
  ConnectorTest() {
    Clock::pause();
    dir->wg_key = "d2cta2V5";
    dir->iface = WgInterface{{*IpNetwork::parse("10.64.0.2/32"), *IpNetwork::parse("fc00:bbbb::2/128")},
                             {ip("10.64.0.1")}};
    dir->tokens = 5;
  }
  ~ConnectorTest() override {
    rt.shutdown();
    Clock::resume();
  }

  void add_relay(std::string id, std::vector<Endpoint> endpoints) {
    Relay r;
    r.id = std::move(id);
    r.weight = 100;
    r.endpoints = std::move(endpoints);
    dir->relays.push_back(std::move(r));
  }
  void script(std::vector<Step> wg_steps, std::vector<Step> h3_steps, std::vector<Step> h2_steps) {
    wg = std::make_shared<ScriptedTransport>(K::Wg, std::move(wg_steps));
    h3 = std::make_shared<ScriptedTransport>(K::MasqueH3, std::move(h3_steps));
    h2 = std::make_shared<ScriptedTransport>(K::MasqueH2, std::move(h2_steps));
    conn = std::make_shared<CoreRaceConnector>(std::vector<std::shared_ptr<transport::Transport>>{wg, h3, h2}, dir,
                                               pins, lookup());
  }
  HostLookup lookup() {
    return [this](std::string host, std::uint16_t) -> rt::awaitable<Result<std::vector<IpAddr>, Error>> {
      ++lookups;
      auto it = answers.find(host);
      if (it == answers.end()) co_return err(Error("no such host"));
      if (!it->second) co_await rt::sleep(1h);  // hangs
      co_return *it->second;
    };
  }
  // Starts a race; its result lands in `outcome`.
  rt::TaskHandle race(std::string relay) {
    return rt.spawn([](std::shared_ptr<CoreRaceConnector> c, std::string id, std::optional<Outcome>& out)
                        -> rt::awaitable<void> { out.emplace(co_await c->connect(std::move(id))); }(conn, relay,
                                                                                                     outcome));
  }
  // Moves the paused clock in one jump, once everything due before has happened, and lets whatever became
  // due run.
  void advance(rt::Duration d) {
    rt.run_until_idle();
    Clock::advance(d);
    rt.run_until_idle();
  }
  bool until(const std::function<bool()>& pred) { return rt.run_until(pred, 5s); }
  bool settle() { return until([&] { return outcome.has_value(); }); }
  std::size_t started() { return wg->calls().size() + h3->calls().size() + h2->calls().size(); }
  std::vector<rt::Duration> starts(rt::TimePoint t0) {
    std::vector<rt::Duration> out;
    for (auto* t : {wg.get(), h3.get(), h2.get()})
      for (const auto& c : t->calls()) out.push_back(c.at - t0);
    return out;
  }

  rt::Runtime rt{0};
  std::shared_ptr<testing::FakeDirectoryView> dir = std::make_shared<testing::FakeDirectoryView>();
  std::shared_ptr<Pins> pins = std::make_shared<Pins>();
  std::map<std::string, std::optional<std::vector<IpAddr>>> answers;  // nullopt: the lookup hangs
  int lookups = 0;
  std::shared_ptr<ScriptedTransport> wg, h3, h2;
  std::shared_ptr<CoreRaceConnector> conn;
  std::optional<Outcome> outcome;
};

TEST_F(ConnectorTest, RelayTargets) {
  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    bool wg_interface;
    std::variant<std::vector<RelayTarget>, std::string> want;
  };
  pins->set("pinned.example", {ip("198.51.100.4")});
  const Case cases[] = {
      {"wg only without an interface", {ep(K::Wg, "192.0.2.1", 51820)}, false, std::string("nothing_to_try")},
      {"wg_obfs never usable", {ep(K::WgObfs, "192.0.2.1")}, true, std::string("nothing_to_try")},
      {"bracketed literal",
       {ep(K::MasqueH3, "[2001:db8::1]")},
       true,
       std::vector<RelayTarget>{{443, 443, ip("2001:db8::1"), 1}}},
      {"port range and protocols",
       {ep(K::Wg, "192.0.2.1", 51820, {}, 51830), ep(K::MasqueH2, "192.0.2.1")},
       true,
       std::vector<RelayTarget>{{51820, 51830, ip("192.0.2.1"), 1}, {443, 443, ip("192.0.2.1"), 0}}},
      {"range below port", {ep(K::MasqueH3, "192.0.2.1", 500, {}, 400)}, true, std::string("relay_port_range_invalid")},
      {"directory addresses sorted, unique",
       {ep(K::MasqueH3, "edge.example", 443, {ip("2001:db8::5"), ip("192.0.2.9"), ip("192.0.2.3"), ip("192.0.2.9")})},
       true,
       std::vector<RelayTarget>{
           {443, 443, ip("192.0.2.3"), 1}, {443, 443, ip("192.0.2.9"), 1}, {443, 443, ip("2001:db8::5"), 1}}},
      {"pinned name", {ep(K::MasqueH2, "pinned.example")}, true,
       std::vector<RelayTarget>{{443, 443, ip("198.51.100.4"), 0}}},
      {"name with nothing known", {ep(K::MasqueH3, "192.0.2.1"), ep(K::MasqueH2, "unknown.example")}, true,
       std::string("relay_unresolved")},
  };
  script({Step::hang()}, {Step::hang()}, {Step::hang()});
  EXPECT_EQ(conn->relay_targets("nope").error(), "unknown_relay");
  for (const auto& c : cases) {
    dir->relays.clear();
    add_relay("r", c.endpoints);
    if (!c.wg_interface) dir->iface.reset();
    auto got = conn->relay_targets("r");
    if (auto* code = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *code) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got.value(), std::get<0>(c.want)) << c.name;
    }
    dir->iface = WgInterface{};
  }
  // Directory addresses become the host's pin; a literal never becomes one.
  EXPECT_EQ(pins->get("edge.example"), (std::vector<IpAddr>{ip("192.0.2.3"), ip("192.0.2.9"), ip("2001:db8::5")}));
  EXPECT_TRUE(pins->get("[2001:db8::1]").empty());
  EXPECT_TRUE(pins->get("2001:db8::1").empty());
}

TEST_F(ConnectorTest, PrepareResolvesAndPinsNames) {
  script({Step::hang()}, {Step::hang()}, {Step::hang()});
  add_relay("r", {ep(K::MasqueH3, "two.example"), ep(K::MasqueH2, "listed.example", 443, {ip("192.0.2.50")}),
                  ep(K::MasqueH3, "broken.example"), ep(K::MasqueH2, "slow.example"), ep(K::MasqueH3, "192.0.2.1")});
  answers["two.example"] = std::vector<IpAddr>{ip("192.0.2.7"), ip("192.0.2.3")};
  answers["slow.example"] = std::nullopt;
  pins->set("broken.example", {ip("203.0.113.1")});
  pins->set("slow.example", {ip("203.0.113.2")});

  log::ScopedSink sink(std::make_shared<log::MemorySink>());
  bool done = false;
  rt.spawn([](std::shared_ptr<CoreRaceConnector> c, bool& d) -> rt::awaitable<void> {
    co_await c->prepare("r");
    d = true;
  }(conn, done));
  ASSERT_TRUE(until([&] { return lookups == 3; }));
  advance(2999ms);
  EXPECT_FALSE(done);  // waiting on slow.example
  advance(1ms);
  ASSERT_TRUE(until([&] { return done; }));

  EXPECT_EQ(pins->get("two.example"), std::vector<IpAddr>{ip("192.0.2.3")});    // only the lowest
  EXPECT_EQ(pins->get("listed.example"), std::vector<IpAddr>{ip("192.0.2.50")});  // never looked up
  EXPECT_EQ(pins->get("broken.example"), std::vector<IpAddr>{ip("203.0.113.1")});  // failure keeps the pin
  EXPECT_EQ(pins->get("slow.example"), std::vector<IpAddr>{ip("203.0.113.2")});    // so does the time limit
  EXPECT_EQ(lookups, 3);

  // The resolver hook every transport holds answers from the pins.
  auto resolve = make_resolver(pins);
  EXPECT_EQ(resolve("two.example", 8443), (SocketAddr{ip("192.0.2.3"), 8443}));
  EXPECT_EQ(resolve("unknown.example", 443), std::nullopt);
}

TEST_F(ConnectorTest, DnsServers) {
  script({Step::hang()}, {Step::hang()}, {Step::hang()});
  const std::vector<IpAddr> masque = {ip("100.64.0.1"), ip("fd00:a17::1")};
  EXPECT_EQ(conn->dns_servers(K::MasqueH2), masque);
  EXPECT_EQ(conn->dns_servers(K::MasqueH3), masque);
  EXPECT_EQ(conn->dns_servers(K::Wg), std::vector<IpAddr>{ip("10.64.0.1")});
  EXPECT_TRUE(conn->dns_servers(K::WgObfs).empty());
  dir->iface.reset();
  EXPECT_TRUE(conn->dns_servers(K::Wg).empty());
  EXPECT_EQ(conn->tokens_available(), 5u);
}

TEST_F(ConnectorTest, StaggeredStartsOneTokenAndDeadline) {
  script({Step::hang()}, {Step::hang()}, {Step::hang()});
  add_relay("r", {ep(K::MasqueH2, "192.0.2.3"), ep(K::MasqueH3, "192.0.2.2"), ep(K::Wg, "192.0.2.1"),
                  ep(K::MasqueH3, "192.0.2.99")});
  auto t0 = Clock::now();
  race("r");
  ASSERT_TRUE(until([&] { return started() == 1; }));
  advance(299ms);
  EXPECT_EQ(started(), 1u);
  advance(1ms);
  ASSERT_TRUE(until([&] { return started() == 2; }));
  advance(499ms);
  EXPECT_EQ(started(), 2u);
  advance(1ms);
  ASSERT_TRUE(until([&] { return started() == 3; }));
  EXPECT_EQ(starts(t0), (std::vector<rt::Duration>{0ms, 300ms, 800ms}));
  // Only the first endpoint of a kind is tried; both MASQUE kinds present the same single token.
  EXPECT_EQ(h3->calls().at(0).host, "192.0.2.2");
  EXPECT_EQ(dir->tokens_spent, 1u);
  EXPECT_EQ(h3->calls().at(0).credential, h2->calls().at(0).credential);
  EXPECT_EQ(wg->calls().at(0).credential_kind, transport::Credentials::Kind::WgKey);
  EXPECT_FALSE(outcome);

  advance(5199ms);  // 5.999 s after the start
  EXPECT_FALSE(outcome);
  advance(1ms);
  ASSERT_TRUE(settle());
  EXPECT_EQ(outcome->error(), "timeout");
  ASSERT_TRUE(rt.run_until([&] { return wg->live() + h3->live() + h2->live() == 0; }, 2s));
  EXPECT_EQ(wg->cancelled() + h3->cancelled() + h2->cancelled(), 3);
  EXPECT_TRUE(until([&] { return rt::live_tasks(rt.executor()) == 0; }));  // no attempt task outlives the race
}

TEST_F(ConnectorTest, WithoutWireGuardMasqueStartsAtOnce) {
  script({Step::hang()}, {Step::hang()}, {Step::hang()});
  dir->wg_key.reset();  // no device key: no WireGuard candidate
  add_relay("r", {ep(K::Wg, "192.0.2.1"), ep(K::MasqueH3, "192.0.2.2"), ep(K::MasqueH2, "192.0.2.3")});
  auto t0 = Clock::now();
  race("r");
  ASSERT_TRUE(until([&] { return started() == 1; }));
  advance(300ms);
  ASSERT_TRUE(until([&] { return started() == 2; }));
  advance(1s);
  EXPECT_EQ(starts(t0), (std::vector<rt::Duration>{0ms, 300ms}));
}

TEST_F(ConnectorTest, FailureCodes) {
  const auto auth = TransportError::auth_rejected();
  struct Case {
    const char* name;
    std::vector<Step> wg, h3, h2;
    std::string want;
  };
  const Case cases[] = {
      {"all auth", {Step::fail(auth)}, {Step::fail(auth)}, {Step::fail(auth)}, "auth_rejected"},
      {"auth and timeout",
       {Step::fail(auth)},
       {Step::fail(auth)},
       {Step::fail(TransportError::handshake_timeout(), 2s)},
       "all_transports_failed"},
      {"io", {Step::fail(TransportError::io("socket: denied"))}, {Step::fail(auth)}, {Step::fail(auth)},
       "all_transports_failed"},
  };
  add_relay("r", {ep(K::Wg, "192.0.2.1"), ep(K::MasqueH3, "192.0.2.2"), ep(K::MasqueH2, "192.0.2.3")});
  for (const auto& c : cases) {
    outcome.reset();
    script(c.wg, c.h3, c.h2);
    race("r");
    for (int i = 0; i < 14 && !outcome; ++i) advance(500ms);
    ASSERT_TRUE(settle()) << c.name;
    EXPECT_EQ(outcome->error(), c.want) << c.name;
  }
}

TEST_F(ConnectorTest, NoCredentialsAndUnknownRelay) {
  script({Step::hang()}, {Step::hang()}, {Step::hang()});
  dir->tokens = 0;
  add_relay("masque", {ep(K::MasqueH3, "192.0.2.2"), ep(K::MasqueH2, "192.0.2.3")});
  race("masque");
  ASSERT_TRUE(settle());
  EXPECT_EQ(outcome->error(), "no_credentials");
  outcome.reset();
  race("missing");
  ASSERT_TRUE(settle());
  EXPECT_EQ(outcome->error(), "unknown_relay");
}

TEST_F(ConnectorTest, LaterSuccessWinsAndAbortsTheRest) {
  script({Step::hang()}, {Step::fail(TransportError::unreachable(), 100ms)}, {Step::succeed(200ms)});
  add_relay("r", {ep(K::Wg, "192.0.2.1"), ep(K::MasqueH3, "192.0.2.2"), ep(K::MasqueH2, "192.0.2.3")});
  race("r");
  ASSERT_TRUE(until([&] { return started() == 1; }));
  advance(300ms);
  advance(100ms);  // masque_h3 fails
  advance(400ms);  // masque_h2 starts
  ASSERT_TRUE(until([&] { return h2->live() == 1; }));
  advance(199ms);
  EXPECT_FALSE(outcome);
  advance(1ms);  // masque_h2 connects at 1 s while WireGuard still handshakes
  ASSERT_TRUE(settle());
  ASSERT_TRUE(outcome->ok());
  EXPECT_EQ(outcome->value().kind, K::MasqueH2);
  ASSERT_TRUE(rt.run_until([&] { return wg->live() == 0; }, 2s));
  EXPECT_EQ(wg->cancelled(), 1);
  EXPECT_FALSE(h2->tunnels().at(0)->is_closed());
}

TEST_F(ConnectorTest, WireGuardWinnerCarriesTheInterfaceAddresses) {
  script({Step::succeed(10ms)}, {Step::hang()}, {Step::hang()});
  add_relay("r", {ep(K::Wg, "192.0.2.1"), ep(K::MasqueH3, "192.0.2.2")});
  race("r");
  ASSERT_TRUE(until([&] { return started() == 1; }));
  advance(10ms);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(outcome->ok());
  auto& t = *outcome->value().tunnel;
  EXPECT_EQ(outcome->value().kind, K::Wg);
  EXPECT_EQ(t.debug(), "WgAddressed");
  EXPECT_EQ(t.addresses(), dir->iface->addresses);
  EXPECT_EQ(t.mtu(), 1280);
  EXPECT_EQ(t.remote_ip(), std::nullopt);

  // An interface without addresses cannot carry the tunnel: it is closed.
  dir->iface->addresses.clear();
  outcome.reset();
  script({Step::succeed(10ms)}, {Step::hang()}, {Step::hang()});
  race("r");
  ASSERT_TRUE(until([&] { return started() == 1; }));
  advance(10ms);
  ASSERT_TRUE(settle());
  EXPECT_EQ(outcome->error(), "wg_interface_missing");
  EXPECT_TRUE(wg->tunnels().at(0)->is_closed());
}

TEST_F(ConnectorTest, DroppingTheRaceAbortsEveryAttempt) {
  script({Step::hang()}, {Step::hang()}, {Step::succeed(5s)});
  add_relay("r", {ep(K::Wg, "192.0.2.1"), ep(K::MasqueH3, "192.0.2.2"), ep(K::MasqueH2, "192.0.2.3")});
  auto task = race("r");
  ASSERT_TRUE(until([&] { return started() == 1; }));
  advance(300ms);
  advance(500ms);
  ASSERT_TRUE(until([&] { return started() == 3; }));
  EXPECT_EQ(wg->live() + h3->live() + h2->live(), 3);
  task.abort();
  ASSERT_TRUE(rt.run_until([&] { return task.is_finished() && wg->live() + h3->live() + h2->live() == 0; }, 2s));
  advance(5s);
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(h2->tunnels().empty());
}

TEST_F(ConnectorTest, DebugForms) {
  script({Step::hang()}, {Step::hang()}, {Step::hang()});
  pins->set("b.example", {ip("192.0.2.2"), ip("2001:db8::2")});
  pins->set("a.example", {ip("192.0.2.1")});
  EXPECT_EQ(pins->debug(), "Pins { \"a.example\": [192.0.2.1], \"b.example\": [192.0.2.2, 2001:db8::2] }");
  EXPECT_EQ(conn->debug().rfind("CoreRaceConnector { transports: [", 0), 0u);
  EXPECT_EQ(Pins().debug(), "Pins {}");
}

}  // namespace
}  // namespace teskal::service::connector
