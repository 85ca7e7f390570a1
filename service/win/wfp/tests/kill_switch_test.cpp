// What each kill-switch plan lets through, as the filtering platform decides it: the plans are the ones
// plan(state, config) produces, put in force by WfpTxn, and judged by the stand-in's classifier.

#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/process.hpp"
#include "platform/wfp/classify.hpp"
#include "platform/wfp/tests/temp_root.hpp"
#include "service/win/wfp/plan.hpp"
#include "service/win/wfp/wfp_txn.hpp"

namespace teskal::service::win::wfp {
namespace {

namespace pf = teskal::platform;
namespace st = core::state;
using core::KillSwitchMode;
using pf::wfp::Connection;
using pf::wfp::Direction;
using pf::wfp::Verdict;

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

const std::vector<RelayTarget> kRelays = {
    RelayTarget{51820, 51830, *IpAddr::parse("192.0.2.10"), 1},
    RelayTarget{443, 443, *IpAddr::parse("2001:db8::10"), 0},
};

KillSwitchConfig config(std::optional<std::uint64_t> tunnel, bool allow_lan, KillSwitchMode mode,
                        std::optional<TunnelFamilies> families = std::nullopt) {
  KillSwitchConfig c;
  c.tunnel_luid = tunnel;
  c.relays = kRelays;
  c.allow_lan = allow_lan;
  c.mode = mode;
  c.tunnel_families = families;
  return c;
}

// The app ids of the service's own executable and of another program.
class Apps {
 public:
  explicit Apps(const std::filesystem::path& dir) {
    service_ = *app_id(*pf::current_executable());
    auto other = dir / "browser";
    std::ofstream(other) << "x";
    other_ = *app_id(other);
  }
  const std::vector<std::uint8_t>& of(App a) const { return a == App::Service ? service_ : other_; }

 private:
  std::vector<std::uint8_t> service_, other_;
};

Verdict verdict(const Conn& c, const Apps& apps) {
  Connection k;
  k.direction = c.dir;
  k.local_interface = c.iface;
  k.protocol = c.proto;
  k.remote = *IpAddr::parse(c.remote);
  k.remote_port = c.remote_port;
  k.local_port = c.local_port;
  k.loopback = c.loopback;
  k.app_id = apps.of(c.app);
  auto d = pf::wfp::classify(k);
  EXPECT_TRUE(d);
  return d ? d->verdict : Verdict::Permit;
}

// The flows every table below is judged on.
const Direction out = Direction::Outbound, in = Direction::Inbound;
const std::pair<Conn, const char*> kRows[] = {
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


TEST(KillSwitch, WhatEachPlanLetsThrough) {
  pf::testing::TempRoot root;
  Apps apps(root.path());
  const st::Connected connected{"r1", core::TransportKind::Wg};
  // Columns (the letters of each row): persistent and connected; the same with allow_lan; persistent while
  // idle with no device yet (no tunnel, no relay permits); while_connecting and connected; kill switch off,
  // connected through an IPv4-only tunnel.
  const std::pair<const char*, FilterPlan> plans[] = {
      {"persistent", plan(connected, config(kTunnel, false, KillSwitchMode::Persistent))},
      {"persistent+lan", plan(connected, config(kTunnel, true, KillSwitchMode::Persistent))},
      {"persistent idle", plan(st::Idle{}, config(std::nullopt, false, KillSwitchMode::Persistent))},
      {"while_connecting", plan(connected, config(kTunnel, false, KillSwitchMode::WhileConnecting))},
      {"leak", plan(connected, config(kTunnel, false, KillSwitchMode::Off, TunnelFamilies{true, false}))},
  };
  for (std::size_t col = 0; col < std::size(plans); ++col) {
    const auto& [mode, p] = plans[col];
    SCOPED_TRACE(mode);
    WfpTxn fw;
    ASSERT_TRUE(fw.apply_plan(p));
    for (const auto& [c, expect] : kRows) EXPECT_EQ(verdict(c, apps) == Verdict::Permit ? 'P' : 'B', expect[col]) << c.what;
  }
}

// The policy in its own words, flow by flow, to judge the plans against.
bool in_any(const IpAddr& a, std::initializer_list<const char*> nets) {
  for (const char* n : nets)
    if (IpNetwork::parse(n)->contains(a)) return true;
  return false;
}
bool is_lan(const IpAddr& a) {
  return in_any(a, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4", "fe80::/10",
                    "fc00::/7", "ff00::/8"});
}
bool is_link_local(const IpAddr& a) { return in_any(a, {"169.254.0.0/16", "224.0.0.0/24", "fe80::/10", "ff02::/16"}); }

struct Situation {
  core::CoreState state;
  KillSwitchMode mode;
  bool allow_lan;
  TunnelFamilies families;
};

bool trying(const core::CoreState& s) { return !std::holds_alternative<st::Idle>(s) && !std::holds_alternative<st::Failed>(s); }

// Everything the kill switch holds back unless a rule below lets it through.
bool full_allows(const Conn& c, const Situation& s) {
  const auto remote = *IpAddr::parse(c.remote);
  if (c.iface == kTunnel || c.loopback) return true;
  if (c.app == App::Service && c.dir == out && trying(s.state))
    for (const auto& r : kRelays)
      if (r.address == remote && c.proto == (r.protocol == 0 ? kTcp : kUdp) && c.remote_port >= r.port_lo &&
          c.remote_port <= r.port_hi)
        return true;
  if ((c.proto == kUdp || c.proto == kTcp) && c.remote_port == 53) return false;
  if (c.proto == kUdp && ((remote.is_v4() && c.local_port == 68 && c.remote_port == 67) ||
                          (remote.is_v6() && c.local_port == 546 && c.remote_port == 547)))
    return true;
  if (c.proto == kIcmpv6 && in_any(remote, {"fe80::/10", "ff02::/16"})) return true;
  return s.allow_lan && is_lan(remote);
}

// With the kill switch off and a tunnel up: only DNS outside the tunnel is held back, and a family the tunnel
// does not carry is held back as the full plan would, less its DNS rule, plus link-local traffic.
bool leak_allows(const Conn& c, const Situation& s) {
  const auto remote = *IpAddr::parse(c.remote);
  if (c.iface == kTunnel || c.loopback) return true;
  if ((c.proto == kUdp || c.proto == kTcp) && c.remote_port == 53) return false;
  if (remote.is_v4() ? s.families.has_v4 : s.families.has_v6) return true;
  return full_allows(c, s) || is_link_local(remote);
}

bool allowed(const Conn& c, const Situation& s) {
  switch (s.mode) {
    case KillSwitchMode::Persistent: return full_allows(c, s);
    case KillSwitchMode::WhileConnecting: return trying(s.state) ? full_allows(c, s) : true;
    case KillSwitchMode::Off: return std::holds_alternative<st::Connected>(s.state) ? leak_allows(c, s) : true;
  }
  return false;
}

// Every state, mode, allow-LAN setting and tunnel family: the plan put in force lets through exactly what the
// policy allows.
TEST(KillSwitch, EveryStateModeLanAndFamily) {
  pf::testing::TempRoot root;
  Apps apps(root.path());
  const core::CoreState states[] = {st::Idle{}, st::Racing{"r1"}, st::Connected{"r1", core::TransportKind::MasqueH3},
                                    st::Reasserting{"r1"}, st::Blocking{"r1"}, st::Failed{"nothing_to_try"}};
  const TunnelFamilies families[] = {{true, false}, {false, true}, {true, true}};
  WfpTxn fw;
  for (const auto& state : states)
    for (auto mode : {KillSwitchMode::Off, KillSwitchMode::WhileConnecting, KillSwitchMode::Persistent})
      for (bool lan : {false, true})
        for (const auto& fam : families) {
          const Situation s{state, mode, lan, fam};
          SCOPED_TRACE(std::string(core::log_name(state)) + " " + std::string(core::name(mode)) +
                       (lan ? " allow_lan" : "") + (fam.has_v4 ? " v4" : "") + (fam.has_v6 ? " v6" : ""));
          ASSERT_TRUE(fw.apply(plan(state, config(kTunnel, lan, mode, fam))));
          for (const auto& [c, unused] : kRows)
            EXPECT_EQ(verdict(c, apps) == Verdict::Permit, allowed(c, s)) << c.what;
        }
}

}  // namespace
}  // namespace teskal::service::win::wfp
