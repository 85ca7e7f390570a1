#pragma once
// Default-route rows and per-family best paths, between the network-path watch and the driver.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ip.hpp"

namespace teskal::service::netpath {

struct DefaultRoute {
  std::uint64_t interface_luid = 0;
  std::uint32_t metric = 0;  // route metric plus interface metric, saturating
  IpAddr next_hop;           // its family is the route's; unspecified for an on-link default route
  std::optional<IpAddr> source;
  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

struct PathEntry {
  std::uint64_t interface_luid = 0;
  IpAddr next_hop;
  std::optional<IpAddr> source;
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

struct PathSnapshot {
  std::optional<PathEntry> ipv4;
  std::optional<PathEntry> ipv6;
  friend bool operator==(const PathSnapshot&, const PathSnapshot&) = default;
};

enum class PathChange : std::uint8_t { Available, Changed, GatewayChanged, Lost };

inline std::string_view name(PathChange c) {
  switch (c) {
    case PathChange::Available: return "Available";
    case PathChange::Changed: return "Changed";
    case PathChange::GatewayChanged: return "GatewayChanged";
    case PathChange::Lost: return "Lost";
  }
  return "?";
}

}  // namespace teskal::service::netpath
