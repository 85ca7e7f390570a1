#include "service/win/tun/tunnel_plan.hpp"

#include <gtest/gtest.h>

namespace teskal::service::win::tunnel_plan {
namespace {

TEST(TunnelPlan, ChecksAddressesAndDnsAgainstThePlan) {
  struct Case {
    std::vector<const char*> addresses;
    std::vector<const char*> dns;
    bool ok;
  };
  const Case cases[] = {
      {{"10.64.1.0/32"}, {}, true},
      {{"10.64.0.255/32"}, {}, false},
      {{"10.127.255.254/32"}, {}, true},
      {{"10.127.255.255/32"}, {}, false},
      {{"11.64.1.5/32"}, {}, false},
      {{"10.64.1.5/31"}, {}, false},
      {{"fd00:a17:0:1::a40:105/128"}, {}, true},
      {{"fd00:a17:0:1::a40:105/127"}, {}, false},
      {{"fd00:a17:0:1:1::a40:105/128"}, {}, false},
      {{"fd00:a17:0:2::a40:105/128"}, {}, false},
      {{"fd00:a17:0:1::a40:5/128"}, {}, false},  // embeds 10.64.0.5, outside the pool
      {{"10.64.1.5/32", "fd00:a17:0:1::a40:105/128"}, {}, true},
      {{"10.64.1.5/32", "fd00:a17:0:1::a40:106/128"}, {}, false},
      // Only the last address of each family has to agree.
      {{"10.64.1.6/32", "10.64.1.5/32", "fd00:a17:0:1::a40:105/128"}, {}, true},
      {{}, {"10.64.0.1"}, true},
      {{}, {"10.64.0.2"}, false},
      {{}, {"fd00:a17:0:1::a40:1"}, true},
      {{}, {"10.64.0.1", "fd00:a17:0:1::a40:1", "10.64.0.1"}, true},
      {{}, {"::ffff:10.64.0.1"}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    std::vector<IpNetwork> addresses;
    for (auto* a : c.addresses) addresses.push_back(*IpNetwork::parse(a));
    std::vector<IpAddr> dns;
    for (auto* d : c.dns) dns.push_back(*IpAddr::parse(d));
    EXPECT_EQ(check_wg_interface(addresses, dns), c.ok)
        << (c.addresses.empty() ? "" : c.addresses[0]) << " " << (c.dns.empty() ? "" : c.dns[0]);
  }
  EXPECT_EQ(dns_servers(), (std::vector<IpAddr>{IpAddr::v4(10, 64, 0, 1), *IpAddr::parse("fd00:a17:0:1::a40:1")}));
}

}  // namespace
}  // namespace teskal::service::win::tunnel_plan
