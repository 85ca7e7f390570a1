#pragma once
// The relay network's fixed addressing plan, against which a device's WireGuard interface addresses and DNS
// servers are checked before they are stored.

#include <vector>

#include "common/ip.hpp"

namespace teskal::service::win::tunnel_plan {

// 10.64.1.0 to 10.127.255.254.
bool in_v4_pool(const IpAddr& v4);
// 10.64.0.1, then fd00:a17:0:1::a40:1.
std::vector<IpAddr> dns_servers();
// Host addresses from the pool (IPv4 /32, and fd00:a17:0:1::<the IPv4 address>/128 agreeing with it) and
// only the tunnel DNS servers.
bool check_wg_interface(const std::vector<IpNetwork>& addresses, const std::vector<IpAddr>& dns);

}  // namespace teskal::service::win::tunnel_plan
