#pragma once
// What the driver asks of the TUN device: the configuration of a tunnel that came up, and the relay host
// routes rebuilt when the default gateway changes under a connected tunnel.

#include <cstdint>
#include <vector>

#include "common/ip.hpp"
#include "service/engine_interfaces/interfaces.hpp"
#include "service/netpath/path_snapshot.hpp"

namespace teskal::service::driver {

// The relays' addresses, sorted, each once.
std::vector<IpAddr> relay_addresses(const std::vector<RelayTarget>& targets);

// The device's configuration for a tunnel with `addresses`: the relays kept outside it, the DNS servers of
// the families the tunnel carries, its MTU.
TunConfig tun_config(const std::vector<IpNetwork>& addresses, std::vector<IpAddr> relays,
                     const std::vector<IpAddr>& dns_servers, std::uint16_t mtu);

// A host route for each relay over its family's best path (its gateway, or on-link); a relay whose family
// has no path gets none.
std::vector<RouteEntry> relay_routes(const std::vector<IpAddr>& relays, const netpath::PathSnapshot& path);

}  // namespace teskal::service::driver
