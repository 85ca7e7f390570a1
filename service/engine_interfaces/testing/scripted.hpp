#pragma once
// Scripted doubles for engine tests: transports whose connects succeed, fail or hang on a controlled clock,
// and a connector whose attempts the test settles by hand.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rt/oneshot.hpp"
#include "common/rt/time.hpp"
#include "service/engine_interfaces/interfaces.hpp"
#include "service/engine_interfaces/testing/fakes.hpp"

namespace teskal::service::testing {

// What one connect of a ScriptedTransport does, after `after` on the rt clock.
struct Step {
  enum class What { Succeed, Fail, Hang };
  What what = What::Succeed;
  rt::Duration after{};
  transport::TransportError error;
  std::vector<IpNetwork> addresses;  // of the tunnel it yields

  static Step succeed(rt::Duration after = {}, std::vector<IpNetwork> addrs = {}) {
    return {What::Succeed, after, {}, std::move(addrs)};
  }
  static Step fail(transport::TransportError e, rt::Duration after = {}) { return {What::Fail, after, std::move(e), {}}; }
  static Step hang() { return {What::Hang, {}, {}, {}}; }
};

class ScriptedTransport final : public transport::Transport {
 public:
  struct Call {
    rt::TimePoint at;
    std::string host;
    transport::Credentials::Kind credential_kind;
    std::string credential;
  };

  // Each connect takes the next step; the last one repeats.
  ScriptedTransport(transport::TransportKind kind, std::vector<Step> script)
      : kind_(kind), st_(std::make_shared<State>()) {
    st_->script.assign(script.begin(), script.end());
  }

  std::string debug() const override { return "ScriptedTransport"; }
  transport::TransportKind kind() const override { return kind_; }

  rt::awaitable<Result<std::unique_ptr<transport::Tunnel>, transport::TransportError>> connect(
      const core::Endpoint& endpoint, const transport::Credentials& credentials) override {
    auto st = st_;
    Step step;
    {
      std::lock_guard lock(st->mu);
      st->calls.push_back({rt::Clock::now(), endpoint.host, credentials.kind, std::string(credentials.value.expose())});
      step = st->script.size() > 1 ? std::move(st->script.front()) : st->script.front();
      if (st->script.size() > 1) st->script.pop_front();
      ++st->live;
    }
    Live live{st};
    if (step.what == Step::What::Hang) co_await rt::sleep(std::chrono::hours(24 * 365));
    if (step.after > rt::Duration::zero()) co_await rt::sleep(step.after);
    live.finished = true;
    if (step.what == Step::What::Fail) co_return err(std::move(step.error));
    auto tunnel = std::make_unique<MemoryTunnel>(std::move(step.addresses));
    {
      std::lock_guard lock(st->mu);
      st->tunnels.push_back(tunnel->peer());
    }
    co_return std::unique_ptr<transport::Tunnel>(std::move(tunnel));
  }

  // ---- test side ----
  std::vector<Call> calls() const {
    std::lock_guard lock(st_->mu);
    return st_->calls;
  }
  int live() const { return st_->live.load(); }            // connects still running
  int cancelled() const { return st_->cancelled.load(); }  // connects dropped before they finished
  std::vector<std::shared_ptr<MemoryTunnelPeer>> tunnels() const {
    std::lock_guard lock(st_->mu);
    return st_->tunnels;
  }

 private:
  struct State {
    std::mutex mu;
    std::deque<Step> script;
    std::vector<Call> calls;
    std::vector<std::shared_ptr<MemoryTunnelPeer>> tunnels;
    std::atomic<int> live{0}, cancelled{0};
  };
  struct Live {
    std::shared_ptr<State> st;
    bool finished = false;
    ~Live() {
      --st->live;
      if (!finished) ++st->cancelled;
    }
  };
  transport::TransportKind kind_;
  std::shared_ptr<State> st_;
};

// A connector whose connects wait until the test settles them with succeed() or fail().
class FakeConnector final : public Connector {
 public:
  std::string debug() const override { return "FakeConnector"; }

  rt::awaitable<void> prepare(std::string relay_id) override {
    rt::Duration delay;
    {
      std::lock_guard lock(mu_);
      prepared_.push_back(relay_id);
      delay = prepare_delay_;
    }
    if (delay > rt::Duration::zero()) co_await rt::sleep(delay);
  }

  Result<std::vector<RelayTarget>, std::string> relay_targets(std::string_view relay_id) override {
    std::lock_guard lock(mu_);
    if (auto it = targets_.find(std::string(relay_id)); it != targets_.end()) return it->second;
    return std::vector<RelayTarget>{RelayTarget{443, 443, *IpAddr::parse("192.0.2.10"), 1}};
  }

  rt::awaitable<Result<ConnectedTunnel, std::string>> connect(std::string relay_id) override {
    auto [tx, rx] = rt::oneshot<Result<ConnectedTunnel, std::string>>();
    {
      std::lock_guard lock(mu_);
      attempts_.push_back({std::move(relay_id), std::move(tx)});
    }
    auto r = co_await rx.recv();
    if (!r) co_return err(std::string("attempt abandoned"));
    co_return std::move(*r);
  }

  std::vector<IpAddr> dns_servers(TransportKind kind) override {
    std::lock_guard lock(mu_);
    if (auto it = dns_.find(kind); it != dns_.end()) return it->second;
    return {};
  }
  std::uint32_t tokens_available() override { return tokens.load(); }

  // ---- test side ----
  void set_prepare_delay(rt::Duration d) {
    std::lock_guard lock(mu_);
    prepare_delay_ = d;
  }
  void set_targets(std::string relay, Result<std::vector<RelayTarget>, std::string> r) {
    std::lock_guard lock(mu_);
    targets_.insert_or_assign(std::move(relay), std::move(r));
  }
  void set_dns(TransportKind kind, std::vector<IpAddr> servers) {
    std::lock_guard lock(mu_);
    dns_[kind] = std::move(servers);
  }
  std::vector<std::string> prepared() const {
    std::lock_guard lock(mu_);
    return prepared_;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }
  std::string attempt_relay(std::size_t i) const {
    std::lock_guard lock(mu_);
    return attempts_.at(i).relay;
  }
  // Whether attempt i was dropped (its connect task aborted) before it was settled.
  bool abandoned(std::size_t i) const {
    std::lock_guard lock(mu_);
    return attempts_.at(i).reply.is_closed();
  }
  // False when the attempt was abandoned (the result, a tunnel included, is dropped).
  bool succeed(std::size_t i, TransportKind kind, std::unique_ptr<transport::Tunnel> tunnel) {
    return settle(i, ConnectedTunnel{std::move(tunnel), kind});
  }
  bool fail(std::size_t i, std::string code) { return settle(i, err(std::move(code))); }

  std::atomic<std::uint32_t> tokens{0};

 private:
  bool settle(std::size_t i, Result<ConnectedTunnel, std::string> r) {
    rt::OneshotSender<Result<ConnectedTunnel, std::string>> tx;
    {
      std::lock_guard lock(mu_);
      tx = std::move(attempts_.at(i).reply);
    }
    return tx.send(std::move(r));
  }
  struct Attempt {
    std::string relay;
    rt::OneshotSender<Result<ConnectedTunnel, std::string>> reply;
  };
  mutable std::mutex mu_;
  rt::Duration prepare_delay_{};
  std::map<std::string, Result<std::vector<RelayTarget>, std::string>> targets_;
  std::map<TransportKind, std::vector<IpAddr>> dns_;
  std::vector<std::string> prepared_;
  std::vector<Attempt> attempts_;
};

}  // namespace teskal::service::testing
