#pragma once
// In-memory doubles of the engine interfaces, for engine tests and benchmarks.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rt/channel.hpp"
#include "service/engine_interfaces/interfaces.hpp"

namespace teskal::service::testing {

// An adapter whose "system side" is the test: inject() delivers a packet to recv(), sent() yields what the
// engine sent. Records configuration calls; faults can be set.
class MemoryTunDevice final : public TunDevice {
 public:
  explicit MemoryTunDevice(std::uint64_t luid = 0x1234'0000'0000'0042ull, std::size_t capacity = 1024)
      : luid_(luid) {
    auto [itx, irx] = rt::channel<Packet>(capacity);
    in_tx_ = std::move(itx);
    in_rx_ = std::move(irx);
    auto [otx, orx] = rt::channel<Packet>(0);
    out_tx_ = std::move(otx);
    out_rx_ = std::move(orx);
  }

  std::string debug() const override { return "MemoryTunDevice"; }
  rt::awaitable<Result<Packet, Error>> recv() override {
    auto p = co_await in_rx_.recv();
    if (!p) co_return err(Error("adapter stopped"));
    co_return std::move(*p);
  }
  rt::awaitable<Result<void, Error>> send(Packet packet) override {
    {
      std::lock_guard lock(mu_);
      if (fail_send_) co_return err(Error(*fail_send_));
    }
    out_tx_.send_now(std::move(packet));
    co_return ok_v;
  }
  std::uint64_t luid() const override { return luid_; }
  Result<void, Error> configure(const TunConfig& config) override {
    std::lock_guard lock(mu_);
    if (configure_error_) return err(Error(*configure_error_));
    configs_.push_back(config);
    configured_ = true;
    return ok_v;
  }
  void deconfigure() override {
    std::lock_guard lock(mu_);
    ++deconfigures_;
    configured_ = false;
    routes_.clear();
  }
  Result<void, Error> update_relay_routes(const std::vector<RouteEntry>& routes) override {
    std::lock_guard lock(mu_);
    if (routes_error_) return err(Error(*routes_error_));
    routes_ = routes;
    route_updates_.push_back(routes);
    return ok_v;
  }

  // ---- test side ----
  // Delivers a packet as if the system had written it into the adapter (waits while the queue is full).
  rt::awaitable<bool> inject(Packet p) { co_return co_await in_tx_.send(std::move(p)); }
  bool inject_now(Packet p) { return in_tx_.send_now(std::move(p)); }
  // Packets the engine sent into the adapter.
  rt::Receiver<Packet>& sent() { return out_rx_; }
  // Ends recv() with an error once the queued packets are read.
  void stop_input() { in_tx_ = {}; }
  void set_configure_error(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    configure_error_ = std::move(e);
  }
  void set_routes_error(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    routes_error_ = std::move(e);
  }
  void set_send_error(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    fail_send_ = std::move(e);
  }
  std::vector<TunConfig> configs() const {
    std::lock_guard lock(mu_);
    return configs_;
  }
  bool configured() const {
    std::lock_guard lock(mu_);
    return configured_;
  }
  int deconfigures() const {
    std::lock_guard lock(mu_);
    return deconfigures_;
  }
  std::vector<std::vector<RouteEntry>> route_updates() const {
    std::lock_guard lock(mu_);
    return route_updates_;
  }

 private:
  std::uint64_t luid_;
  rt::Sender<Packet> in_tx_;
  rt::Receiver<Packet> in_rx_;
  rt::Sender<Packet> out_tx_;
  rt::Receiver<Packet> out_rx_;
  std::optional<std::string> fail_send_;
  mutable std::mutex mu_;
  std::optional<std::string> configure_error_, routes_error_;
  std::vector<TunConfig> configs_;
  std::vector<RouteEntry> routes_;
  std::vector<std::vector<RouteEntry>> route_updates_;
  bool configured_ = false;
  int deconfigures_ = 0;
};

class FakeTunProvider final : public TunProvider {
 public:
  explicit FakeTunProvider(std::shared_ptr<MemoryTunDevice> dev = std::make_shared<MemoryTunDevice>())
      : dev_(std::move(dev)) {}
  std::string debug() const override { return "FakeTunProvider"; }
  Result<std::shared_ptr<TunDevice>, Error> open() override {
    ++opens;
    if (open_error) return err(Error(*open_error));
    return std::shared_ptr<TunDevice>(dev_);
  }
  const std::shared_ptr<MemoryTunDevice>& device() const { return dev_; }

  std::optional<std::string> open_error;
  int opens = 0;

 private:
  std::shared_ptr<MemoryTunDevice> dev_;
};

// Records every plan; fails while `fail_with` is set.
class RecordingFirewall final : public Firewall {
 public:
  std::string debug() const override { return "RecordingFirewall"; }
  Result<void, Error> apply(const win::wfp::FilterPlan& plan) override {
    std::lock_guard lock(mu_);
    attempts_.push_back(plan);
    if (fail_with_) return err(Error(*fail_with_));
    installed_ = plan;
    return ok_v;
  }
  void fail_with(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(e);
  }
  win::wfp::FilterPlan installed() const {
    std::lock_guard lock(mu_);
    return installed_;
  }
  std::vector<win::wfp::FilterPlan> attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> fail_with_;
  win::wfp::FilterPlan installed_;
  std::vector<win::wfp::FilterPlan> attempts_;
};

// The far side of a MemoryTunnel; shared, so a test keeps using it after the tunnel was handed to the engine.
struct MemoryTunnelPeer {
  MemoryTunnelPeer(rt::Sender<Packet> to_tunnel, rt::Receiver<Packet> sent)
      : to_tunnel_(std::move(to_tunnel)), from_tunnel(std::make_shared<rt::Receiver<Packet>>(std::move(sent))) {}

  // Hands a packet to the tunnel's recv().
  bool deliver(Packet p) {
    std::lock_guard lock(mu);
    return to_tunnel_ && to_tunnel_.send_now(std::move(p));
  }
  // Ends recv() with `e` (Unreachable by default) once the delivered packets are read.
  void close(std::optional<transport::TransportError> e = std::nullopt) {
    std::lock_guard lock(mu);
    error_after_close = std::move(e);
    to_tunnel_ = {};
  }
  bool is_closed() const { return closed.load(); }  // the tunnel object was dropped

  std::mutex mu;
  rt::Sender<Packet> to_tunnel_;
  std::optional<transport::TransportError> error_after_close, fail_send, fail_recv;
  std::shared_ptr<rt::Receiver<Packet>> from_tunnel;  // what the tunnel sent
  std::atomic<bool> closed{false};
};

// A tunnel whose far side is the test: deliver() hands a packet to recv(), sent() yields what was sent.
class MemoryTunnel final : public transport::Tunnel {
 public:
  explicit MemoryTunnel(std::vector<IpNetwork> addresses = {}, std::size_t capacity = 1024)
      : addresses_(std::move(addresses)) {
    auto [itx, irx] = rt::channel<Packet>(capacity);
    in_rx_ = std::move(irx);
    auto [otx, orx] = rt::channel<Packet>(0);
    out_tx_ = std::move(otx);
    peer_ = std::make_shared<MemoryTunnelPeer>(std::move(itx), std::move(orx));
  }
  ~MemoryTunnel() override { peer_->closed = true; }
  std::string debug() const override { return "MemoryTunnel"; }
  rt::awaitable<Result<void, transport::TransportError>> send(std::span<const std::uint8_t> packet) override {
    if (auto e = failure(&MemoryTunnelPeer::fail_send)) co_return err(std::move(*e));
    tx_bytes_ += packet.size();
    out_tx_.send_now(Packet(packet.begin(), packet.end()));
    co_return ok_v;
  }
  rt::awaitable<Result<std::size_t, transport::TransportError>> recv(std::span<std::uint8_t> buf) override {
    if (auto e = failure(&MemoryTunnelPeer::fail_recv)) co_return err(std::move(*e));
    auto p = co_await in_rx_.recv();
    if (!p) {
      std::lock_guard lock(peer_->mu);
      co_return err(peer_->error_after_close.value_or(transport::TransportError::unreachable()));
    }
    auto n = std::min(p->size(), buf.size());
    std::copy_n(p->begin(), n, buf.begin());
    rx_bytes_ += n;
    co_return n;
  }
  transport::TunnelStats stats() const override { return {tx_bytes_.load(), rx_bytes_.load(), std::nullopt, 0, 0}; }
  std::vector<IpNetwork> addresses() const override { return addresses_; }
  std::optional<IpAddr> remote_ip() const override { return std::nullopt; }
  std::shared_ptr<transport::Migrator> migrator() const override { return nullptr; }

  // ---- test side ----
  bool deliver(Packet p) { return peer_->deliver(std::move(p)); }
  rt::awaitable<bool> deliver_wait(Packet p) {
    rt::Sender<Packet> tx;
    {
      std::lock_guard lock(peer_->mu);
      tx = peer_->to_tunnel_;
    }
    if (!tx) co_return false;
    co_return co_await tx.send(std::move(p));
  }
  // Ends recv() with `e` once queued packets are read (Unreachable by default).
  void close_far_side(std::optional<transport::TransportError> e = std::nullopt) { peer_->close(std::move(e)); }
  // Every later send and recv fails with `e`.
  void fail(transport::TransportError e) {
    std::lock_guard lock(peer_->mu);
    peer_->fail_send = e;
    peer_->fail_recv = std::move(e);
  }
  std::shared_ptr<rt::Receiver<Packet>> sent() const { return peer_->from_tunnel; }
  const std::shared_ptr<MemoryTunnelPeer>& peer() const { return peer_; }

 private:
  std::optional<transport::TransportError> failure(std::optional<transport::TransportError> MemoryTunnelPeer::*which) {
    std::lock_guard lock(peer_->mu);
    return (*peer_).*which;
  }
  std::vector<IpNetwork> addresses_;
  rt::Receiver<Packet> in_rx_;
  rt::Sender<Packet> out_tx_;
  std::shared_ptr<MemoryTunnelPeer> peer_;
  std::atomic<std::uint64_t> tx_bytes_{0}, rx_bytes_{0};
};

class FakeDirectoryView final : public DirectoryView {
 public:
  std::optional<Relay> relay(std::string_view relay_id) override {
    std::lock_guard lock(mu);
    for (const auto& r : relays)
      if (r.id == relay_id && r.weight > 0) return r;
    return std::nullopt;
  }
  std::optional<Credentials> credentials(TransportKind kind) override {
    std::lock_guard lock(mu);
    if (kind == TransportKind::Wg) {
      if (!wg_key) return std::nullopt;
      return Credentials::wg_key(SecretString(*wg_key));
    }
    if (kind == TransportKind::WgObfs || tokens == 0) return std::nullopt;
    --tokens;
    ++tokens_spent;
    return Credentials::token(SecretString("token-" + std::to_string(tokens_spent)));
  }
  std::uint32_t tokens_available() override {
    std::lock_guard lock(mu);
    return tokens;
  }
  std::optional<WgInterface> wg_interface() override {
    std::lock_guard lock(mu);
    return iface;
  }

  std::mutex mu;
  std::vector<Relay> relays;
  std::optional<std::string> wg_key;
  std::optional<WgInterface> iface;
  std::uint32_t tokens = 0;
  std::uint32_t tokens_spent = 0;
};

}  // namespace teskal::service::testing
