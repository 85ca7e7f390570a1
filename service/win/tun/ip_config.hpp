#pragma once
// Thin wrappers over the IP Helper calls and netsh runs that configure the tunnel interface. Each failure
// reads as the call's name, " failed: " and the Windows error number.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/result.hpp"

namespace teskal::service::win::tun {

Result<void, Error> set_interface_settings(std::uint64_t luid, IpFamily family, std::uint16_t mtu, std::uint32_t metric);
// An address or route that already exists counts as added.
Result<void, Error> add_address(std::uint64_t luid, const IpNetwork& address);
Result<void, Error> delete_address(std::uint64_t luid, const IpNetwork& address);
Result<void, Error> add_route(std::uint64_t luid, const IpAddr& destination, std::uint8_t prefix,
                              const std::optional<IpAddr>& next_hop);
Result<void, Error> delete_route(std::uint64_t luid, const IpAddr& destination, std::uint8_t prefix,
                                 const std::optional<IpAddr>& next_hop);

struct BestRoute {
  std::uint64_t interface_luid = 0;
  IpAddr next_hop;  // unspecified when on-link
};
Result<BestRoute, Error> best_route(const IpAddr& destination);

// An adapter name netsh can be given as one argument: printable, no quotes, at most 128 characters.
bool valid_adapter_name(std::string_view name);
// The argument vectors (without the program) that set `family`'s DNS servers taken from `servers`.
std::vector<std::vector<std::string>> netsh_dns_commands(std::string_view adapter, IpFamily family,
                                                         const std::vector<IpAddr>& servers);
// Runs them in order with netsh.exe, stopping at the first failure.
Result<void, Error> run_netsh(std::string_view adapter, IpFamily family, const std::vector<IpAddr>& servers);

}  // namespace teskal::service::win::tun
