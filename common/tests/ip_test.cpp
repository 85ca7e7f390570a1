#include <gtest/gtest.h>

#include <algorithm>

#include "common/ip.hpp"

namespace teskal {
namespace {

TEST(IpAddr, ParseAndFormat) {
  struct Case {
    std::string_view in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"10.64.0.1", "10.64.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4:80", nullptr},
      {" 1.2.3.4", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::10.64.0.1", "::a40:1"},
      {"::ffff:10.64.0.1", "::ffff:10.64.0.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1:::2", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"::1.2.3.04", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
  }
}

TEST(IpAddr, OrderingPutsV4First) {
  std::vector<IpAddr> v{*IpAddr::parse("::1"), *IpAddr::parse("10.0.0.2"), *IpAddr::parse("10.0.0.1"),
                        *IpAddr::parse("::")};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].to_string(), "10.0.0.1");
  EXPECT_EQ(v[1].to_string(), "10.0.0.2");
  EXPECT_EQ(v[2].to_string(), "::");
  EXPECT_EQ(v[3].to_string(), "::1");
}

TEST(IpNetwork, ParseContains) {
  auto n = IpNetwork::parse("172.16.0.0/12");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->contains(*IpAddr::parse("172.31.255.1")));
  EXPECT_FALSE(n->contains(*IpAddr::parse("172.32.0.1")));
  EXPECT_FALSE(n->contains(*IpAddr::parse("::1")));
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/33"));
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0"));
  EXPECT_TRUE(IpNetwork::parse("::/0"));
  EXPECT_FALSE(IpNetwork::parse("::/129"));
  EXPECT_EQ(IpNetwork::parse("fe80::1/10")->to_string(), "fe80::1/10");
}

TEST(SocketAddr, TextForm) {
  EXPECT_EQ((SocketAddr{*IpAddr::parse("2001:db8::1"), 443}).to_string(), "[2001:db8::1]:443");
  EXPECT_EQ((SocketAddr{*IpAddr::parse("192.0.2.1"), 51820}).to_string(), "192.0.2.1:51820");
}

}  // namespace
}  // namespace teskal
