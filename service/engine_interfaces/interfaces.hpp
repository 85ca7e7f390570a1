#pragma once
// What the connection driver and the connector reach the rest of the service through. Each interface has one
// implementation in the service (named beside it) and in-memory doubles for tests (testing/ beside it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "core/model.hpp"
#include "core/state_machine.hpp"
#include "service/netpath/path_snapshot.hpp"
#include "service/win/wfp/filter_plan.hpp"
#include "transport/transport.hpp"

namespace teskal::service {

using core::KillSwitchMode;
using core::Relay;
using core::TransportKind;
using core::WgInterface;
using transport::Credentials;
using transport::Tunnel;

using Packet = std::vector<std::uint8_t>;

// One address and port range on which a relay is reached.
struct RelayTarget {
  std::uint16_t port_lo = 0;
  std::uint16_t port_hi = 0;
  IpAddr address;
  std::uint8_t protocol = 1;  // 0 TCP (masque_h2 endpoints), 1 UDP (every other kind)
  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// What the tunnel device applies once a tunnel is up.
struct TunConfig {
  std::vector<IpNetwork> addresses;
  std::vector<IpAddr> relays;  // sorted, unique
  std::vector<IpAddr> dns;
  std::uint16_t mtu = transport::kTunnelMtu;
  friend bool operator==(const TunConfig&, const TunConfig&) = default;
};

struct TunnelFamilies {
  bool has_v4 = false;
  bool has_v6 = false;
  friend bool operator==(const TunnelFamilies&, const TunnelFamilies&) = default;
};

// The driver's input to the kill-switch plan.
struct KillSwitchConfig {
  std::optional<std::uint64_t> tunnel_luid;
  std::vector<RelayTarget> relays;
  std::optional<TunnelFamilies> tunnel_families;
  bool allow_lan = false;
  KillSwitchMode mode = KillSwitchMode::WhileConnecting;
};

// A relay host route the tunnel device keeps outside the tunnel.
struct RouteEntry {
  std::uint64_t interface_luid = 0;
  IpAddr destination;
  std::uint8_t prefix_len = 32;
  std::optional<IpAddr> next_hop;  // none: on-link
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

struct ConnectedTunnel {
  std::unique_ptr<Tunnel> tunnel;
  TransportKind kind;
};

// Implemented by CoreRaceConnector.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::string debug() const = 0;
  // Refreshes what a later connect needs (pinned endpoint addresses). Never fails.
  virtual rt::awaitable<void> prepare(std::string relay_id) = 0;
  // The relay's targets, or a failure code ("unknown_relay", "nothing_to_try", "relay_port_range_invalid",
  // "relay_unresolved").
  virtual Result<std::vector<RelayTarget>, std::string> relay_targets(std::string_view relay_id) = 0;
  // Races the transports; a connected tunnel or a failure code. Dropping it abandons the attempt.
  virtual rt::awaitable<Result<ConnectedTunnel, std::string>> connect(std::string relay_id) = 0;
  virtual std::vector<IpAddr> dns_servers(TransportKind kind) = 0;
  virtual std::uint32_t tokens_available() = 0;
};

// Implemented by WintunDevice. Shared between the driver and the packet pump; safe to use concurrently.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual std::string debug() const = 0;
  // One IP packet read from the adapter. A recv dropped while it waits loses no packet.
  virtual rt::awaitable<Result<Packet, Error>> recv() = 0;
  virtual rt::awaitable<Result<void, Error>> send(Packet packet) = 0;
  virtual std::uint64_t luid() const = 0;
  // Replaces any earlier configuration; on error the device has undone its partial work.
  virtual Result<void, Error> configure(const TunConfig& config) = 0;
  // Removes everything configure and update_relay_routes added; failures are only logged.
  virtual void deconfigure() = 0;
  // Makes the relay host routes equal to `routes` (adding before deleting).
  virtual Result<void, Error> update_relay_routes(const std::vector<RouteEntry>& routes) = 0;
};

// Implemented by WintunProvider. Used only by the driver.
class TunProvider {
 public:
  virtual ~TunProvider() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::shared_ptr<TunDevice>, Error> open() = 0;
};

// Implemented by WfpTxn. Used only by the driver.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual std::string debug() const = 0;
  // Puts the plan in force in place of the previous one; an empty plan removes every object of the service.
  virtual Result<void, Error> apply(const win::wfp::FilterPlan& plan) = 0;
};

// A registry value in its stored encoding (strings UTF-16LE with their NULs, DWORDs 4 bytes little-endian).
enum class RegType : std::uint32_t { Sz = 1, Binary = 3, Dword = 4, MultiSz = 7 };
struct RegValue {
  std::string name;
  RegType type = RegType::Sz;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// Implemented by RegistryNrpt (stateless).
class Nrpt {
 public:
  virtual ~Nrpt() = default;
  virtual std::string debug() const = 0;
  virtual Result<void, Error> set_rule(std::string_view parent_path, std::string_view rule_name,
                                       const std::vector<RegValue>& values) = 0;
  // A missing key is success.
  virtual Result<void, Error> delete_tree(std::string_view path) = 0;
  // Flushes the resolver cache; failures are only logged.
  virtual void flush() = 0;
};

// Implemented by IpHelperRoutes (stateless).
class Routes {
 public:
  virtual ~Routes() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::vector<netpath::DefaultRoute>, Error> default_routes() = 0;
};

// Where the network-path watcher reports; a copy of the driver's command sender.
class PathSink {
 public:
  virtual ~PathSink() = default;
  // Queues the rows to the driver (waiting while its queue is full): true; false once the driver has ended.
  virtual rt::awaitable<bool> report(std::vector<netpath::DefaultRoute> routes) = 0;
};

// Implemented by ServiceDirectory. Safe to use concurrently.
class DirectoryView {
 public:
  virtual ~DirectoryView() = default;
  // The relay with that id usable now, or none.
  virtual std::optional<Relay> relay(std::string_view relay_id) = 0;
  // Credentials for one connect over that kind; for the token kinds every call spends one token.
  virtual std::optional<Credentials> credentials(TransportKind kind) = 0;
  virtual std::uint32_t tokens_available() = 0;
  virtual std::optional<WgInterface> wg_interface() = 0;
};

}  // namespace teskal::service
