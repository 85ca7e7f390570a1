/*
 * Builds the values the driver hands the TUN device. These are the deduplicated relay addresses,
 * the configuration of a tunnel that came up (DNS filtered by the tunnel's families), and the
 * relay host routes taken from a path snapshot.
 */
#include "service/driver/tun_setup.hpp"

#include <algorithm>

namespace teskal::service::driver {

std::vector<IpAddr> relay_addresses(const std::vector<RelayTarget>& targets) {
  std::vector<IpAddr> out;
  for (const auto& t : targets) out.push_back(t.address);
  std::sort(out.begin(), out.end());
  // Sorting first lets unique drop every repeat, e.g. three targets on two addresses give two
  // entries.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TunConfig tun_config(const std::vector<IpNetwork>& addresses, std::vector<IpAddr> relays,
                     const std::vector<IpAddr>& dns_servers, std::uint16_t mtu) {
  TunConfig cfg;
  cfg.addresses = addresses;
  cfg.relays = std::move(relays);
  for (const auto& d : dns_servers)
    if (std::any_of(addresses.begin(), addresses.end(),
                    [&](const IpNetwork& n) { return n.addr.family() == d.family(); }))
      cfg.dns.push_back(d);
  cfg.mtu = mtu;
  return cfg;
}

std::vector<RouteEntry> relay_routes(const std::vector<IpAddr>& relays, const netpath::PathSnapshot& path) {
  std::vector<RouteEntry> routes;
  for (const auto& a : relays) {
    const auto& entry = a.is_v4() ? path.ipv4 : path.ipv6;
    // A relay whose family has no default route gets no route.
    if (!entry) continue;
    RouteEntry r{entry->interface_luid, a, static_cast<std::uint8_t>(a.is_v4() ? 32 : 128), std::nullopt};
    if (!entry->next_hop.is_unspecified()) r.next_hop = entry->next_hop;
    routes.push_back(r);
  }
  return routes;
}

}  // namespace teskal::service::driver
