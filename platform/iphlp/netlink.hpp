#pragma once
// rtnetlink requests of the IP Helper stand-in's netns back-end. Internal to platform/iphlp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ip.hpp"

namespace teskal::platform::nl {

struct Link {
  std::uint32_t index = 0;
  std::string name;
  std::uint16_t arp_type = 0;
  std::uint32_t flags = 0;
  std::uint32_t mtu = 0;
};

struct Route {
  std::uint32_t oif = 0;
  IpAddr dest;
  std::uint8_t prefix = 0;
  std::optional<IpAddr> gateway;
  std::uint32_t priority = 0;
  std::optional<IpAddr> prefsrc;
};

struct Addr {
  std::uint32_t index = 0;
  IpAddr addr;
  std::uint8_t prefix = 0;
};

// Each returns 0 or an errno value.
int links(std::vector<Link>& out);
int set_mtu(std::uint32_t index, std::uint32_t mtu);
int add_address(std::uint32_t index, const IpAddr& a, std::uint8_t prefix, bool remove);
int addresses(int family, std::vector<Addr>& out);
// Routes of the main table, unicast only.
int routes(int family, std::vector<Route>& out);
int change_route(const Route& r, bool remove);
// The kernel's choice towards `dest` (optionally on one interface).
int best_route(const IpAddr& dest, std::optional<std::uint32_t> oif, Route& out);

// A socket subscribed to link, address and route changes (or links only); -1 on failure.
int open_monitor(bool everything);

}  // namespace teskal::platform::nl
