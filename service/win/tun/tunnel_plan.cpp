#include "service/win/tun/tunnel_plan.hpp"

#include <algorithm>
#include <optional>

namespace teskal::service::win::tunnel_plan {

namespace {

constexpr std::uint32_t kPoolStart = 0x0A400100;  // 10.64.1.0
constexpr std::uint32_t kPoolSize = 0x3FFEFF;
constexpr std::uint8_t kV6Prefix[12] = {0xfd, 0x00, 0x0a, 0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

}  // namespace

bool in_v4_pool(const IpAddr& v4) { return v4.is_v4() && v4.v4_u32() - kPoolStart < kPoolSize; }

std::vector<IpAddr> dns_servers() {
  return {IpAddr::v4(10, 64, 0, 1), *IpAddr::parse("fd00:a17:0:1::a40:1")};
}

bool check_wg_interface(const std::vector<IpNetwork>& addresses, const std::vector<IpAddr>& dns) {
  std::optional<IpAddr> last_v4, last_embedded;
  for (const auto& n : addresses) {
    if (n.addr.is_v4()) {
      if (n.prefix != 32 || !in_v4_pool(n.addr)) return false;
      last_v4 = n.addr;
    } else {
      const auto& b = n.addr.raw();
      if (n.prefix != 128 || !std::equal(b.begin(), b.begin() + 12, kV6Prefix)) return false;
      auto embedded = IpAddr::v4(b[12], b[13], b[14], b[15]);
      if (!in_v4_pool(embedded)) return false;
      last_embedded = embedded;
    }
  }
  if (last_v4 && last_embedded && *last_v4 != *last_embedded) return false;
  const auto allowed = dns_servers();
  for (const auto& d : dns)
    if (std::find(allowed.begin(), allowed.end(), d) == allowed.end()) return false;
  return true;
}

}  // namespace teskal::service::win::tunnel_plan
