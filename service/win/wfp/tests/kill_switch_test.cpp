// What each kill-switch plan lets through, as the filtering platform decides it.

#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/process.hpp"
#include "platform/wfp/classify.hpp"
#include "platform/wfp/tests/temp_root.hpp"
#include "service/win/wfp/tests/plans.hpp"
#include "service/win/wfp/wfp_txn.hpp"

namespace teskal::service::win::wfp {
namespace {

namespace pf = teskal::platform;
using pf::wfp::Connection;
using pf::wfp::Direction;
using pf::wfp::Verdict;
using testing::full_plan;
using testing::leak_plan_v4_only;
using testing::PlanInput;

constexpr std::uint64_t kTunnel = 100;
constexpr std::uint64_t kPhysical = 5;
constexpr std::uint8_t kTcp = 6, kUdp = 17, kIcmpv6 = 58;

enum class App { Service, Other };

struct Conn {
  const char* what;
  Direction dir;
  std::uint64_t iface;
  std::uint8_t proto;
  const char* remote;
  std::uint16_t remote_port;
  std::uint16_t local_port = 50000;
  App app = App::Other;
  bool loopback = false;
};

TEST(KillSwitch, WhatEachPlanLetsThrough) {
  pf::testing::TempRoot root;
  auto service_app = app_id(*pf::current_executable());
  ASSERT_TRUE(service_app);
  auto other_exe = root.path() / "browser";
  std::ofstream(other_exe) << "x";
  auto other_app = app_id(other_exe);
  ASSERT_TRUE(other_app);

  const std::vector<RelayTarget> relays = {
      RelayTarget{51820, 51830, *IpAddr::parse("192.0.2.10"), 1},
      RelayTarget{443, 443, *IpAddr::parse("2001:db8::10"), 0},
  };
  // Columns: persistent and connected; the same with allow_lan; persistent while idle (no tunnel, no relay
  // permits); while_connecting and connected; kill switch off, connected through an IPv4-only tunnel.
  const std::pair<const char*, FilterPlan> plans[] = {
      {"persistent", full_plan(PlanInput{kTunnel, relays, false, true})},
      {"persistent+lan", full_plan(PlanInput{kTunnel, relays, true, true})},
      {"persistent idle", full_plan(PlanInput{std::nullopt, {}, false, true})},
      {"while_connecting", full_plan(PlanInput{kTunnel, relays, false, false})},
      {"leak", leak_plan_v4_only(PlanInput{kTunnel, relays, false, false})},
  };
  const Direction out = Direction::Outbound, in = Direction::Inbound;
  const std::pair<Conn, const char*> rows[] = {
      // what                                      dir  iface      proto  remote  port  local  app  loopback
      {{"web through the tunnel", out, kTunnel, kTcp, "93.184.216.34", 443}, "PPBPP"},
      {{"DNS through the tunnel", out, kTunnel, kUdp, "10.64.0.1", 53}, "PPBPP"},
      {{"IPv6 through the tunnel", out, kTunnel, kTcp, "2606:4700::1", 443}, "PPBPP"},
      {{"inbound on the tunnel", in, kTunnel, kTcp, "10.64.0.1", 40000}, "PPBPP"},
      {{"loopback DNS", out, 1, kUdp, "127.0.0.1", 53, 50000, App::Other, true}, "PPPPP"},
      {{"loopback IPv6", in, 1, kTcp, "::1", 8080, 50000, App::Other, true}, "PPPPP"},
      {{"service to its relay", out, kPhysical, kUdp, "192.0.2.10", 51825, 50000, App::Service}, "PPBPP"},
      {{"service to the relay's last port", out, kPhysical, kUdp, "192.0.2.10", 51830, 50000, App::Service}, "PPBPP"},
      {{"service past the relay's ports", out, kPhysical, kUdp, "192.0.2.10", 51831, 50000, App::Service}, "BBBBP"},
      {{"service to the relay over TCP", out, kPhysical, kTcp, "192.0.2.10", 51825, 50000, App::Service}, "BBBBP"},
      {{"another program to the relay", out, kPhysical, kUdp, "192.0.2.10", 51825}, "BBBBP"},
      {{"service to its IPv6 relay", out, kPhysical, kTcp, "2001:db8::10", 443, 50000, App::Service}, "PPBPP"},
      {{"another program to the IPv6 relay", out, kPhysical, kTcp, "2001:db8::10", 443}, "BBBBB"},
      {{"DNS over UDP outside", out, kPhysical, kUdp, "8.8.8.8", 53}, "BBBBB"},
      {{"DNS over TCP outside", out, kPhysical, kTcp, "8.8.8.8", 53}, "BBBBB"},
      {{"DNS over IPv6 outside", out, kPhysical, kUdp, "2001:4860:4860::8888", 53}, "BBBBB"},
      {{"DNS to the LAN", out, kPhysical, kUdp, "192.168.1.1", 53}, "BBBBB"},
      {{"the service's own DNS outside", out, kPhysical, kUdp, "8.8.8.8", 53, 50000, App::Service}, "BBBBB"},
      {{"DHCP request", out, kPhysical, kUdp, "255.255.255.255", 67, 68}, "PPPPP"},
      {{"DHCP reply", in, kPhysical, kUdp, "192.168.1.1", 67, 68}, "PPPPP"},
      {{"DHCPv6", out, kPhysical, kUdp, "ff02::1:2", 547, 546}, "PPPPP"},
      {{"UDP to port 67 from another port", out, kPhysical, kUdp, "192.168.1.1", 67, 50000}, "BPBBP"},
      {{"neighbour discovery, link-local", out, kPhysical, kIcmpv6, "fe80::1", 0}, "PPPPP"},
      {{"neighbour discovery, multicast", in, kPhysical, kIcmpv6, "ff02::1", 0}, "PPPPP"},
      {{"ICMPv6 to the internet", out, kPhysical, kIcmpv6, "2001:db8::99", 0}, "BBBBB"},
      {{"LAN file share", out, kPhysical, kTcp, "192.168.1.20", 445}, "BPBBP"},
      {{"LAN 10/8", in, kPhysical, kTcp, "10.1.2.3", 22}, "BPBBP"},
      {{"just outside 172.16/12", out, kPhysical, kTcp, "172.32.0.1", 443}, "BBBBP"},
      {{"link-local IPv4", out, kPhysical, kUdp, "169.254.1.1", 5353}, "BPBBP"},
      {{"multicast IPv4", out, kPhysical, kUdp, "224.0.0.251", 5353}, "BPBBP"},
      {{"unique-local IPv6", out, kPhysical, kTcp, "fd00::5", 445}, "BPBBB"},
      {{"link-local IPv6", out, kPhysical, kUdp, "fe80::2", 5353}, "BPBBP"},
      {{"web outside the tunnel", out, kPhysical, kTcp, "93.184.216.34", 443}, "BBBBP"},
      {{"IPv6 web outside the tunnel", out, kPhysical, kTcp, "2606:4700::1", 443}, "BBBBB"},
      {{"inbound from the internet", in, kPhysical, kTcp, "198.51.100.7", 40000}, "BBBBP"},
      {{"the service outside its relays", out, kPhysical, kTcp, "93.184.216.34", 443, 50000, App::Service}, "BBBBP"},
  };

  for (std::size_t col = 0; col < std::size(plans); ++col) {
    const auto& [mode, plan] = plans[col];
    SCOPED_TRACE(mode);
    WfpTxn fw;
    ASSERT_TRUE(fw.apply_plan(plan));
    for (const auto& [c, expect] : rows) {
      Connection k;
      k.direction = c.dir;
      k.local_interface = c.iface;
      k.protocol = c.proto;
      k.remote = *IpAddr::parse(c.remote);
      k.remote_port = c.remote_port;
      k.local_port = c.local_port;
      k.loopback = c.loopback;
      k.app_id = c.app == App::Service ? *service_app : *other_app;
      auto d = pf::wfp::classify(k);
      ASSERT_TRUE(d);
      const char want = expect[col];
      EXPECT_EQ(d->verdict == Verdict::Permit ? 'P' : 'B', want) << c.what;
    }
  }
}

}  // namespace
}  // namespace teskal::service::win::wfp
