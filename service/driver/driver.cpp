#include "service/driver/driver.hpp"

#include <optional>

#include "common/log.hpp"
#include "common/rt/time.hpp"
#include "core/state_machine.hpp"
#include "service/driver/tasks.hpp"
#include "service/driver/tun_setup.hpp"
#include "service/netpath/netpath.hpp"
#include "service/win/wfp/plan.hpp"

namespace teskal::service::driver {

namespace {

constexpr std::string_view kTarget = "teskal_service::driver";

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

namespace ce = core::event;
namespace ca = core::action;
using Inbox = rt::Inbox<DriverCommand, DriverEvent>;

class Driver {
 public:
  Driver(rt::Executor ex, KillSwitchMode mode, std::shared_ptr<Connector> connector,
         std::unique_ptr<TunProvider> provider, std::unique_ptr<Firewall> firewall, rt::Sender<DriverEvent> events,
         rt::WatchSender<core::Status> status)
      : ex_(std::move(ex)),
        core_(mode != KillSwitchMode::Off),
        connector_(std::move(connector)),
        provider_(std::move(provider)),
        firewall_(std::move(firewall)),
        events_(std::move(events)),
        status_(std::move(status)),
        mode_(mode) {}

  rt::WatchReceiver<core::Status> subscribe() const { return status_.subscribe(); }

  // Handles one command; false once the driver must end (Shutdown, whose reply is handed back in `done`).
  rt::awaitable<bool> handle(DriverCommand cmd, rt::OneshotSender<std::monostate>& done) {
    if (auto* c = std::get_if<command::Connect>(&cmd)) {
      co_await connect(*c);
      c->reply.send(snapshot());
      co_return true;
    }
    if (auto* sd = std::get_if<command::Shutdown>(&cmd)) {
      done = std::move(sd->reply);
      teardown();
      co_return false;
    }
    std::visit(overloaded{
                   [&](command::Disconnect& c) {
                     dispatch(ce::Disconnect{});
                     c.reply.send(snapshot());
                   },
                   [&](command::SetKillSwitch& c) {
                     set_kill_switch(c.mode);
                     c.reply.send(snapshot());
                   },
                   [&](command::Status& c) { c.reply.send(snapshot()); },
                   [&](command::Refresh&) { publish(); },
                   [&](command::NetworkPathChanged& c) { path_changed(c.routes); },
                   [](auto&) {},
               },
               cmd);
    co_return true;
  }

  void handle(DriverEvent ev) {
    if (ev.generation != generation_) return;  // stale: a tunnel it carries closes with it
    std::visit(overloaded{
                   [&](event::AttemptFailed& e) {
                     attempt_ = {};
                     dispatch(ce::Failed{std::move(e.code)});
                   },
                   [&](event::AttemptSucceeded& e) {
                     attempt_ = {};
                     attempt_succeeded(e.transport, std::move(e.tunnel));
                   },
                   [&](event::TunnelLost& e) {
                     log::warn(kTarget, "tunnel lost", {{"reason", lost_reason_field(e.reason)}});
                     pump_ = {};
                     dispatch(ce::TunnelLost{});
                   },
               },
               ev.what);
  }

  void teardown() {
    attempt_ = {};
    pump_ = {};
    if (tun_) tun_->deconfigure();
  }

  void apply_kill_switch() {
    auto plan = win::wfp::plan(core_.state(), kill_switch_config());
    if (auto r = firewall_->apply(plan); !r) {
      log::error(kTarget, "applying kill switch failed", {{"e", r.error().display()}});
      firewall_error_ = true;
    } else {
      firewall_error_ = false;
      firewall_active_ = win::wfp::blocks_everything(plan);
    }
    publish();
  }

 private:
  rt::awaitable<void> connect(command::Connect& c) {
    if (!co_await rt::timeout(kPrepareLimit, connector_->prepare(c.relay_id)))
      log::debug(kTarget, "prepare timed out");
    if (c.kill_switch != mode_) {
      for (const auto& a : core_.step(ce::Disconnect{})) (void)perform(a);
      mode_ = c.kill_switch;
      core_ = core::StateMachine(mode_ != KillSwitchMode::Off);
    }
    allow_lan_ = c.allow_lan;
    dispatch(ce::Connect{c.relay_id});
  }

  void set_kill_switch(KillSwitchMode mode) {
    const auto& s = core_.state();
    bool settled = std::holds_alternative<core::state::Idle>(s) || std::holds_alternative<core::state::Failed>(s);
    if (!settled || mode == mode_) return;
    mode_ = mode;
    core_ = core::StateMachine(mode_ != KillSwitchMode::Off);
    apply_kill_switch();
  }

  void dispatch(core::CoreEvent ev) {
    std::optional<core::CoreEvent> pending(std::move(ev));
    while (pending) {
      auto actions = core_.step(std::move(*pending));
      pending.reset();
      for (const auto& a : actions)
        if (auto follow_up = perform(a)) pending = std::move(follow_up);
    }
    apply_kill_switch();
  }

  std::optional<core::CoreEvent> perform(const core::CoreAction& a) {
    return std::visit(overloaded{
                          [&](const ca::Connect& c) -> std::optional<core::CoreEvent> {
                            start_attempt(c.relay);
                            return std::nullopt;
                          },
                          [&](const ca::Cancel&) -> std::optional<core::CoreEvent> {
                            ++generation_;
                            attempt_ = {};
                            return std::nullopt;
                          },
                          [&](const ca::StopTunnel&) -> std::optional<core::CoreEvent> {
                            ++generation_;
                            families_.reset();
                            pump_ = {};  // the tunnel closes with the pump
                            if (tun_) tun_->deconfigure();
                            return std::nullopt;
                          },
                          [&](const ca::Reassert&) -> std::optional<core::CoreEvent> { return ce::TunnelLost{}; },
                      },
                      a);
  }

  void start_attempt(const std::string& relay) {
    ++generation_;
    attempt_ = {};
    if (!tun_) {
      auto dev = provider_->open();
      if (!dev) {
        log::error(kTarget, "cannot open TUN device", {{"e", dev.error().display()}});
        queue_failure("tun_unavailable");
        return;
      }
      tun_ = std::move(dev).value();
    }
    auto targets = connector_->relay_targets(relay);
    if (!targets) {
      queue_failure(std::move(targets).error());
      return;
    }
    relay_targets_ = std::move(targets).value();
    apply_kill_switch();
    // A plan that blocks everything but could not be installed would leave the attempt without a way out.
    if (firewall_error_ && win::wfp::blocks_everything(win::wfp::plan(core_.state(), kill_switch_config()))) {
      queue_failure("firewall_error");
      return;
    }
    attempt_ = rt::ScopedTask(rt::spawn(ex_, connect_task(relay, connector_, events_, generation_), "connect"));
  }

  void queue_failure(std::string code) {
    events_.send_now(DriverEvent{generation_, event::AttemptFailed{std::move(code)}});
  }

  void attempt_succeeded(TransportKind kind, std::unique_ptr<Tunnel> tunnel) {
    std::vector<IpNetwork> addresses = tunnel->addresses();
    if (tun_) {
      auto cfg = tun_config(addresses, relay_addresses(relay_targets_), connector_->dns_servers(kind), tunnel->mtu());
      if (auto r = tun_->configure(cfg); !r) {
        log::warn(kTarget, "configuring TUN failed", {{"e", r.error().display()}});
        dispatch(ce::Failed{"tun_config_failed"});
        return;  // the tunnel closes here
      }
    }
    TunnelFamilies fams;
    for (const auto& n : addresses) (n.addr.is_v4() ? fams.has_v4 : fams.has_v6) = true;
    families_ = fams;
    dispatch(ce::Connected{kind});
    if (std::holds_alternative<core::state::Connected>(core_.state())) {
      if (tun_) pump_ = rt::ScopedTask(rt::spawn(ex_, packet_pump(tun_, std::move(tunnel), events_, generation_), "pump"));
    } else if (tun_) {
      tun_->deconfigure();
    }
  }

  void path_changed(const std::vector<netpath::DefaultRoute>& rows) {
    std::optional<std::uint64_t> exclude;
    if (tun_) exclude = tun_->luid();
    auto now = netpath::best_routes(rows, exclude);
    auto previous = std::exchange(last_path_, now);
    if (!previous) return;  // the first report only records the path
    auto change = netpath::classify_change(*previous, now);
    if (!change) return;
    log::debug(kTarget, "network path changed", {{"change", netpath::name(*change)}});
    switch (*change) {
      case netpath::PathChange::Available:
        dispatch(ce::PathRestored{});
        break;
      case netpath::PathChange::Changed:
        dispatch(ce::PathChanged{});
        break;
      case netpath::PathChange::GatewayChanged:
        if (std::holds_alternative<core::state::Connected>(core_.state()) && tun_) {
          rebuild_relay_routes(now);
          apply_kill_switch();
        } else {
          dispatch(ce::PathChanged{});
        }
        break;
      case netpath::PathChange::Lost:
        break;
    }
  }

  void rebuild_relay_routes(const netpath::PathSnapshot& path) {
    if (auto r = tun_->update_relay_routes(relay_routes(relay_addresses(relay_targets_), path)); !r)
      log::warn(kTarget, "rebuilding relay routes failed", {{"e", r.error().display()}});
  }

  KillSwitchConfig kill_switch_config() const {
    KillSwitchConfig c;
    if (tun_) c.tunnel_luid = tun_->luid();
    c.relays = relay_targets_;
    c.tunnel_families = families_;
    c.allow_lan = allow_lan_;
    c.mode = mode_;
    return c;
  }

  core::Status snapshot() const {
    core::Status s;
    const auto& st = core_.state();
    s.state = status_state(st);
    if (const auto* relay = core::relay_of(st)) s.relay_id = *relay;
    if (const auto* c = std::get_if<core::state::Connected>(&st)) s.transport = c->transport;
    if (firewall_error_)
      s.reason = "firewall_error";
    else if (const auto* f = std::get_if<core::state::Failed>(&st))
      s.reason = f->code;
    s.kill_switch = mode_;
    s.firewall_active = firewall_active_;
    s.tokens_available = connector_->tokens_available();
    return s;
  }

  void publish() { status_.send_if_changed(snapshot()); }

  rt::Executor ex_;
  std::vector<RelayTarget> relay_targets_;
  bool firewall_error_ = false;
  core::StateMachine core_;
  std::optional<netpath::PathSnapshot> last_path_;
  std::shared_ptr<Connector> connector_;
  std::unique_ptr<TunProvider> provider_;
  std::unique_ptr<Firewall> firewall_;
  rt::Sender<DriverEvent> events_;
  rt::WatchSender<core::Status> status_;
  std::shared_ptr<TunDevice> tun_;
  std::uint64_t generation_ = 0;
  rt::ScopedTask attempt_;
  rt::ScopedTask pump_;
  std::optional<TunnelFamilies> families_;
  bool allow_lan_ = false;
  bool firewall_active_ = false;
  KillSwitchMode mode_;
};

rt::awaitable<void> run(std::unique_ptr<Driver> driver, Inbox inbox_in) {
  std::optional<Inbox> inbox(std::move(inbox_in));
  for (;;) {
    auto next = co_await inbox->recv();
    if (!next) {  // every command sender is gone
      driver->teardown();
      co_return;
    }
    if (auto* ev = std::get_if<DriverEvent>(&*next)) {
      driver->handle(std::move(*ev));
      continue;
    }
    rt::OneshotSender<std::monostate> done;
    if (!co_await driver->handle(std::move(std::get<DriverCommand>(*next)), done)) {
      // Close both queues and release device, provider and firewall before answering, so the requester
      // knows they are gone.
      inbox.reset();
      driver.reset();
      done.send(std::monostate{});
      co_return;
    }
  }
}

class CommandPathSink final : public PathSink {
 public:
  explicit CommandPathSink(rt::Sender<DriverCommand> tx) : tx_(std::move(tx)) {}
  rt::awaitable<bool> report(std::vector<netpath::DefaultRoute> routes) override {
    // Built as a named value, not as a temporary inside the co_await: with GCC 12 the queued command was left
    // pointing at freed route storage.
    DriverCommand cmd(command::NetworkPathChanged{std::move(routes)});
    co_return co_await tx_.send(std::move(cmd));
  }

 private:
  rt::Sender<DriverCommand> tx_;
};

}  // namespace

core::ConnState status_state(const core::CoreState& s) {
  return std::visit(overloaded{
                        [](const core::state::Idle&) { return core::ConnState::Idle; },
                        [](const core::state::Racing&) { return core::ConnState::Connecting; },
                        [](const core::state::Connected&) { return core::ConnState::Connected; },
                        [](const core::state::Reasserting&) { return core::ConnState::Reconnecting; },
                        [](const core::state::Blocking&) { return core::ConnState::Blocking; },
                        [](const core::state::Failed&) { return core::ConnState::Failed; },
                    },
                    s);
}

std::string lost_reason_field(std::string_view reason) {
  auto colon = reason.find(':');
  if (reason.starts_with("tunnel ") && colon != std::string_view::npos) return std::string(reason.substr(0, colon));
  return std::string(reason);
}

DriverHandle spawn(const rt::Executor& ex, KillSwitchMode initial, std::shared_ptr<Connector> connector,
                   std::unique_ptr<TunProvider> tun_provider, std::unique_ptr<Firewall> firewall) {
  auto parts = Inbox::make(kCommandQueueCapacity, 0);
  auto [status_tx, status_rx] = rt::watch(core::Status{});
  auto driver = std::make_unique<Driver>(ex, initial, std::move(connector), std::move(tun_provider),
                                         std::move(firewall), std::move(parts.b), std::move(status_tx));
  driver->apply_kill_switch();
  auto status = driver->subscribe();
  auto task = rt::spawn(ex, run(std::move(driver), std::move(parts.inbox)), "driver");
  return DriverHandle{std::move(parts.a), std::move(status), std::move(task)};
}

std::shared_ptr<PathSink> path_sink(rt::Sender<DriverCommand> commands) {
  return std::make_shared<CommandPathSink>(std::move(commands));
}

}  // namespace teskal::service::driver
