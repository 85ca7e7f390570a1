#pragma once
// A driver on the engine doubles, driven by hand on a paused clock.

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "service/driver/driver.hpp"
#include "service/engine_interfaces/testing/fakes.hpp"
#include "service/engine_interfaces/testing/scripted.hpp"

namespace teskal::service::driver::test {

using namespace std::chrono_literals;
using core::ConnState;
using core::Status;

// The driver owns its provider and firewall; these let the test keep looking at them.
struct ProviderRef final : TunProvider {
  explicit ProviderRef(std::shared_ptr<testing::FakeTunProvider> provider) : p(std::move(provider)) {}
  std::string debug() const override { return "ProviderRef"; }
  Result<std::shared_ptr<TunDevice>, Error> open() override { return p->open(); }
  std::shared_ptr<testing::FakeTunProvider> p;
};
struct FirewallRef final : Firewall {
  explicit FirewallRef(std::shared_ptr<testing::RecordingFirewall> firewall) : f(std::move(firewall)) {}
  std::string debug() const override { return "FirewallRef"; }
  Result<void, Error> apply(const win::wfp::FilterPlan& plan) override { return f->apply(plan); }
  std::shared_ptr<testing::RecordingFirewall> f;
};

class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture() { rt::Clock::pause(); }
  ~DriverFixture() override {
    rt.shutdown();
    rt::Clock::resume();
  }

  void start(KillSwitchMode mode, std::shared_ptr<Connector> c) {
    h = spawn(rt.executor(), mode, std::move(c), std::make_unique<ProviderRef>(provider),
              std::make_unique<FirewallRef>(firewall));
  }

  // Sends a command that carries a reply slot and waits for the reply (nothing when none comes).
  template <class Make>
  std::optional<Status> call(Make make) {
    auto [tx, rx] = rt::oneshot<Status>();
    if (!rt.block_on(h.commands.send(make(std::move(tx))))) return std::nullopt;
    return rt.block_on(rx.recv());
  }
  std::optional<Status> connect(std::string relay, KillSwitchMode mode, bool lan = false) {
    return call([&](rt::OneshotSender<Status> r) {
      return DriverCommand(command::Connect{relay, mode, lan, std::move(r)});
    });
  }
  std::optional<Status> disconnect() {
    return call([](rt::OneshotSender<Status> r) { return DriverCommand(command::Disconnect{std::move(r)}); });
  }
  std::optional<Status> set_kill_switch(KillSwitchMode m) {
    return call([m](rt::OneshotSender<Status> r) { return DriverCommand(command::SetKillSwitch{m, std::move(r)}); });
  }
  std::optional<Status> status() {
    return call([](rt::OneshotSender<Status> r) { return DriverCommand(command::Status{std::move(r)}); });
  }
  void send(DriverCommand c) { ASSERT_TRUE(rt.block_on(h.commands.send(std::move(c)))); }
  void path(std::vector<netpath::DefaultRoute> rows) { send(command::NetworkPathChanged{std::move(rows)}); }

  Status published() { return h.status.peek(); }
  bool until_state(ConnState s) { return rt.run_until([&] { return published().state == s; }, 5s); }
  bool until(const std::function<bool()>& pred) { return rt.run_until(pred, 5s); }
  // Lets queued work run (no clock movement).
  void settle() { rt.run_until_idle(); }

  rt::Runtime rt{0};
  std::shared_ptr<testing::MemoryTunDevice> device = std::make_shared<testing::MemoryTunDevice>();
  std::shared_ptr<testing::FakeTunProvider> provider = std::make_shared<testing::FakeTunProvider>(device);
  std::shared_ptr<testing::RecordingFirewall> firewall = std::make_shared<testing::RecordingFirewall>();
  DriverHandle h;
};

inline IpAddr ip(const char* s) { return *IpAddr::parse(s); }
inline IpNetwork net(const char* s) { return *IpNetwork::parse(s); }

}  // namespace teskal::service::driver::test
