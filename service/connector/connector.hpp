#pragma once
// The connector: turns a relay id into a running tunnel by racing the transports the relay offers, and
// tells the driver which addresses the kill switch must let the service reach.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/connector/pins.hpp"
#include "service/engine_interfaces/interfaces.hpp"

namespace teskal::service::connector {

// Looks a host name up through the system's name resolution.
using HostLookup =
    std::function<rt::awaitable<Result<std::vector<IpAddr>, Error>>(std::string host, std::uint16_t port)>;
HostLookup system_lookup();

// Makes one transport with the given resolver hook installed.
using TransportMaker = std::function<std::shared_ptr<transport::Transport>(transport::Resolver)>;
struct TransportMakers {
  TransportMaker wg, masque_h3, masque_h2;
};
// The transports in race order, each resolving through `pins`.
std::vector<std::shared_ptr<transport::Transport>> build_transports(const std::shared_ptr<Pins>& pins,
                                                                    const TransportMakers& make);

class CoreRaceConnector final : public Connector {
 public:
  CoreRaceConnector(std::vector<std::shared_ptr<transport::Transport>> transports,
                    std::shared_ptr<DirectoryView> directory, std::shared_ptr<Pins> pins,
                    HostLookup lookup = system_lookup());

  std::string debug() const override;
  rt::awaitable<void> prepare(std::string relay_id) override;
  Result<std::vector<RelayTarget>, std::string> relay_targets(std::string_view relay_id) override;
  rt::awaitable<Result<ConnectedTunnel, std::string>> connect(std::string relay_id) override;
  std::vector<IpAddr> dns_servers(TransportKind kind) override;
  std::uint32_t tokens_available() override;

 private:
  std::vector<core::Endpoint> usable(const Relay& relay, bool has_wg_interface) const;
  void seed_pins(const std::vector<core::Endpoint>& usable);
  std::shared_ptr<transport::Transport> transport_of(TransportKind kind) const;

  std::vector<std::shared_ptr<transport::Transport>> transports_;
  std::shared_ptr<DirectoryView> directory_;
  std::shared_ptr<Pins> pins_;
  HostLookup lookup_;
};

// A WireGuard tunnel, which has no addresses of its own, with the device's assigned WireGuard addresses.
class WgAddressed final : public transport::Tunnel {
 public:
  WgAddressed(std::vector<IpNetwork> addresses, std::unique_ptr<transport::Tunnel> inner)
      : addresses_(std::move(addresses)), inner_(std::move(inner)) {}
  std::string debug() const override { return "WgAddressed"; }
  rt::awaitable<Result<void, transport::TransportError>> send(std::span<const std::uint8_t> packet) override {
    return inner_->send(packet);
  }
  rt::awaitable<Result<std::size_t, transport::TransportError>> recv(std::span<std::uint8_t> buf) override {
    return inner_->recv(buf);
  }
  std::uint16_t mtu() const override { return inner_->mtu(); }
  transport::TunnelStats stats() const override { return inner_->stats(); }
  std::vector<IpNetwork> addresses() const override { return addresses_; }
  std::optional<IpAddr> remote_ip() const override { return std::nullopt; }
  std::shared_ptr<transport::Migrator> migrator() const override { return nullptr; }

 private:
  std::vector<IpNetwork> addresses_;
  std::unique_ptr<transport::Tunnel> inner_;
};

// An endpoint host is a literal when, without its surrounding square brackets, it parses as an address.
std::optional<IpAddr> host_literal(std::string_view host);

}  // namespace teskal::service::connector
