#pragma once
// Kill-switch filter descriptions: what the plan computes and the firewall installs.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip.hpp"

namespace teskal::service::win::wfp {

// 0 ALE auth-connect IPv4, 1 ALE auth-connect IPv6, 2 ALE auth-receive-accept IPv4, 3 ALE auth-receive-accept IPv6.
enum class Layer : std::uint8_t { ConnectV4 = 0, ConnectV6 = 1, RecvAcceptV4 = 2, RecvAcceptV6 = 3 };
// 0 TCP, 1 UDP, 2 ICMPv6.
enum class Proto : std::uint8_t { Tcp = 0, Udp = 1, Icmpv6 = 2 };

namespace cond {
struct LocalInterface {
  std::uint64_t luid;
  friend bool operator==(const LocalInterface&, const LocalInterface&) = default;
};
struct Loopback {
  friend bool operator==(const Loopback&, const Loopback&) = default;
};
struct Protocol {
  Proto proto;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};
struct RemoteAddress {
  IpAddr addr;
  friend bool operator==(const RemoteAddress&, const RemoteAddress&) = default;
};
struct RemoteSubnet {
  IpNetwork net;
  friend bool operator==(const RemoteSubnet&, const RemoteSubnet&) = default;
};
struct RemotePort {
  std::uint16_t first, last;
  friend bool operator==(const RemotePort&, const RemotePort&) = default;
};
struct LocalPort {
  std::uint16_t port;
  friend bool operator==(const LocalPort&, const LocalPort&) = default;
};
// The traffic belongs to the service's own executable.
struct AppId {
  friend bool operator==(const AppId&, const AppId&) = default;
};
}  // namespace cond

using FilterCondition = std::variant<cond::LocalInterface, cond::Loopback, cond::Protocol, cond::RemoteAddress,
                                     cond::RemoteSubnet, cond::RemotePort, cond::LocalPort, cond::AppId>;

struct FilterSpec {
  std::vector<FilterCondition> conditions;  // all must match; empty matches everything on the layer
  std::string_view name;                    // one of the fixed filter names
  bool block = false;
  Layer layer = Layer::ConnectV4;
  std::uint8_t weight = 0;  // 0-15, higher evaluated first
  friend bool operator==(const FilterSpec&, const FilterSpec&) = default;
};

struct FilterPlan {
  std::vector<FilterSpec> filters;
  bool persistent = false;
  bool empty() const { return filters.empty() && !persistent; }
  friend bool operator==(const FilterPlan&, const FilterPlan&) = default;
};

}  // namespace teskal::service::win::wfp
