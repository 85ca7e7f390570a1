#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "service/win/wfp/plan.hpp"

namespace teskal::service::win::wfp {
namespace {

using core::CoreState;
namespace st = core::state;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

std::string text(const FilterCondition& c) {
  std::ostringstream os;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cond::LocalInterface>) os << "if=" << v.luid;
        if constexpr (std::is_same_v<T, cond::Loopback>) os << "loopback";
        if constexpr (std::is_same_v<T, cond::Protocol>) os << "proto=" << static_cast<int>(v.proto);
        if constexpr (std::is_same_v<T, cond::RemoteAddress>) os << "addr=" << v.addr;
        if constexpr (std::is_same_v<T, cond::RemoteSubnet>) os << "net=" << v.net;
        if constexpr (std::is_same_v<T, cond::RemotePort>) os << "rport=" << v.first << "-" << v.last;
        if constexpr (std::is_same_v<T, cond::LocalPort>) os << "lport=" << v.port;
        if constexpr (std::is_same_v<T, cond::AppId>) os << "app";
      },
      c);
  return os.str();
}

// "name layer weight action [conditions]", one per filter: readable in a failure message.
std::vector<std::string> lines(const std::vector<FilterSpec>& filters) {
  static const char* kLayer[] = {"C4", "C6", "R4", "R6"};
  std::vector<std::string> out;
  for (const auto& f : filters) {
    std::ostringstream os;
    os << f.name << " " << kLayer[static_cast<int>(f.layer)] << " w" << int(f.weight) << (f.block ? " block" : " permit")
       << " [";
    for (std::size_t i = 0; i < f.conditions.size(); ++i) os << (i ? " " : "") << text(f.conditions[i]);
    os << "]";
    out.push_back(os.str());
  }
  return out;
}

std::map<std::string, int> counts(const FilterPlan& p) {
  std::map<std::string, int> m;
  for (const auto& f : p.filters) ++m[std::string(f.name)];
  return m;
}

constexpr std::uint64_t kLuid = 77;
const CoreState kIdle = st::Idle{};
const CoreState kRacing = st::Racing{"r"};
const CoreState kConnected = st::Connected{"r", core::TransportKind::Wg};
const CoreState kBlocking = st::Blocking{"r"};
const CoreState kFailed = st::Failed{"timeout"};

KillSwitchConfig config(KillSwitchMode mode, bool lan, std::optional<std::uint64_t> luid = std::nullopt,
                        std::optional<TunnelFamilies> fams = std::nullopt) {
  KillSwitchConfig c;
  c.mode = mode;
  c.allow_lan = lan;
  c.tunnel_luid = luid;
  c.tunnel_families = fams;
  c.relays = {{443, 443, ip("192.0.2.10"), 1}, {51820, 51830, ip("2001:db8::1"), 1}};
  return c;
}

TEST(KillSwitchPlan, CountsByModeAndState) {
  using M = KillSwitchMode;
  using Counts = std::map<std::string, int>;
  const Counts base = {{"teskal-permit-loopback", 4}, {"teskal-block-dns", 8}, {"teskal-permit-dhcp", 4},
                       {"teskal-permit-ndp", 4},      {"teskal-block-all", 4}};
  auto with = [&](std::initializer_list<std::pair<const std::string, int>> extra) {
    Counts c = base;
    for (const auto& [k, v] : extra) c[k] = v;
    return c;
  };
  struct Case {
    const char* name;
    CoreState state;
    KillSwitchConfig cfg;
    Counts want;
    bool persistent;
  };
  const Case cases[] = {
      {"persistent idle, lan, no device", kIdle, config(M::Persistent, true), with({{"teskal-permit-lan", 16}}), true},
      {"persistent idle, no lan", kIdle, config(M::Persistent, false), base, true},
      {"persistent failed keeps relays out", kFailed, config(M::Persistent, false, kLuid),
       with({{"teskal-permit-tunnel", 4}}), true},
      {"persistent racing", kRacing, config(M::Persistent, false, kLuid),
       with({{"teskal-permit-tunnel", 4}, {"teskal-permit-relay", 2}}), true},
      {"while_connecting idle", kIdle, config(M::WhileConnecting, true, kLuid), {}, false},
      {"while_connecting failed", kFailed, config(M::WhileConnecting, true, kLuid), {}, false},
      {"while_connecting blocking", kBlocking, config(M::WhileConnecting, false, kLuid),
       with({{"teskal-permit-tunnel", 4}, {"teskal-permit-relay", 2}}), false},
      {"off racing", kRacing, config(M::Off, true, kLuid), {}, false},
      {"off connected, no device", kConnected, config(M::Off, true), {}, false},
      {"off connected, both families", kConnected, config(M::Off, true, kLuid, TunnelFamilies{true, true}),
       {{"teskal-permit-tunnel", 4}, {"teskal-permit-loopback", 4}, {"teskal-block-dns", 8}}, false},
      {"off connected, families unknown", kConnected, config(M::Off, true, kLuid),
       {{"teskal-permit-tunnel", 4}, {"teskal-permit-loopback", 4}, {"teskal-block-dns", 8}}, false},
  };
  for (const auto& c : cases) {
    auto p = plan(c.state, c.cfg);
    EXPECT_EQ(counts(p), c.want) << c.name;
    EXPECT_EQ(p.persistent, c.persistent) << c.name;
  }
}

TEST(KillSwitchPlan, FullPlanOrderAndConditions) {
  auto cfg = config(KillSwitchMode::WhileConnecting, false, kLuid);
  cfg.relays.push_back({8443, 8443, ip("192.0.2.10"), 0});  // same address, other port: its own permit
  auto got = lines(plan(kRacing, cfg).filters);
  std::vector<std::string> want = {
      "teskal-permit-tunnel C4 w15 permit [if=77]",
      "teskal-permit-tunnel C6 w15 permit [if=77]",
      "teskal-permit-tunnel R4 w15 permit [if=77]",
      "teskal-permit-tunnel R6 w15 permit [if=77]",
      "teskal-permit-loopback C4 w14 permit [loopback]",
      "teskal-permit-loopback C6 w14 permit [loopback]",
      "teskal-permit-loopback R4 w14 permit [loopback]",
      "teskal-permit-loopback R6 w14 permit [loopback]",
      "teskal-permit-relay C4 w13 permit [addr=192.0.2.10 proto=1 rport=443-443 app]",
      "teskal-permit-relay C6 w13 permit [addr=2001:db8::1 proto=1 rport=51820-51830 app]",
      "teskal-permit-relay C4 w13 permit [addr=192.0.2.10 proto=0 rport=8443-8443 app]",
      "teskal-block-dns C4 w12 block [proto=1 rport=53-53]",
      "teskal-block-dns C4 w12 block [proto=0 rport=53-53]",
      "teskal-block-dns C6 w12 block [proto=1 rport=53-53]",
      "teskal-block-dns C6 w12 block [proto=0 rport=53-53]",
      "teskal-block-dns R4 w12 block [proto=1 rport=53-53]",
      "teskal-block-dns R4 w12 block [proto=0 rport=53-53]",
      "teskal-block-dns R6 w12 block [proto=1 rport=53-53]",
      "teskal-block-dns R6 w12 block [proto=0 rport=53-53]",
      "teskal-permit-dhcp C4 w11 permit [proto=1 lport=68 rport=67-67]",
      "teskal-permit-dhcp R4 w11 permit [proto=1 lport=68 rport=67-67]",
      "teskal-permit-dhcp C6 w11 permit [proto=1 lport=546 rport=547-547]",
      "teskal-permit-dhcp R6 w11 permit [proto=1 lport=546 rport=547-547]",
      "teskal-permit-ndp C6 w11 permit [proto=2 net=fe80::/10]",
      "teskal-permit-ndp R6 w11 permit [proto=2 net=fe80::/10]",
      "teskal-permit-ndp C6 w11 permit [proto=2 net=ff02::/16]",
      "teskal-permit-ndp R6 w11 permit [proto=2 net=ff02::/16]",
      "teskal-block-all C4 w0 block []",
      "teskal-block-all C6 w0 block []",
      "teskal-block-all R4 w0 block []",
      "teskal-block-all R6 w0 block []",
  };
  EXPECT_EQ(got, want);
}

TEST(KillSwitchPlan, LeakPlanClosesTheFamilyTheTunnelLacks) {
  auto got = lines(plan(kConnected, config(KillSwitchMode::Off, true, kLuid, TunnelFamilies{true, false})).filters);
  std::vector<std::string> want;
  for (const char* l : {"C4", "C6", "R4", "R6"}) {
    want.push_back(std::string("teskal-permit-tunnel ") + l + " w15 permit [if=77]");
    want.push_back(std::string("teskal-permit-loopback ") + l + " w14 permit [loopback]");
    want.push_back(std::string("teskal-block-dns ") + l + " w12 block [proto=1 rport=53-53]");
    want.push_back(std::string("teskal-block-dns ") + l + " w12 block [proto=0 rport=53-53]");
  }
  for (const char* s : {
           "teskal-permit-relay C6 w13 permit [addr=2001:db8::1 proto=1 rport=51820-51830 app]",
           "teskal-permit-dhcp C6 w11 permit [proto=1 lport=546 rport=547-547]",
           "teskal-permit-dhcp R6 w11 permit [proto=1 lport=546 rport=547-547]",
           "teskal-permit-ndp C6 w11 permit [proto=2 net=fe80::/10]",
           "teskal-permit-ndp R6 w11 permit [proto=2 net=fe80::/10]",
           "teskal-permit-ndp C6 w11 permit [proto=2 net=ff02::/16]",
           "teskal-permit-ndp R6 w11 permit [proto=2 net=ff02::/16]",
           "teskal-permit-lan C6 w10 permit [net=fe80::/10]",
           "teskal-permit-lan R6 w10 permit [net=fe80::/10]",
           "teskal-permit-lan C6 w10 permit [net=fc00::/7]",
           "teskal-permit-lan R6 w10 permit [net=fc00::/7]",
           "teskal-permit-lan C6 w10 permit [net=ff00::/8]",
           "teskal-permit-lan R6 w10 permit [net=ff00::/8]",
           "teskal-block-all C6 w0 block []",
           "teskal-block-all R6 w0 block []",
           "teskal-permit-linklocal C6 w10 permit [net=fe80::/10]",
           "teskal-permit-linklocal R6 w10 permit [net=fe80::/10]",
           "teskal-permit-linklocal C6 w10 permit [net=ff02::/16]",
           "teskal-permit-linklocal R6 w10 permit [net=ff02::/16]",
       })
    want.push_back(s);
  EXPECT_EQ(got, want);
}

TEST(KillSwitchPlan, BlocksEverythingOnlyWithAllFourCatchAlls) {
  EXPECT_TRUE(blocks_everything(plan(kIdle, config(KillSwitchMode::Persistent, false))));
  EXPECT_FALSE(blocks_everything(plan(kIdle, config(KillSwitchMode::WhileConnecting, false))));
  // The leak plan for an IPv4-only tunnel blocks IPv6 outright but not IPv4.
  EXPECT_FALSE(
      blocks_everything(plan(kConnected, config(KillSwitchMode::Off, false, kLuid, TunnelFamilies{true, false}))));
  auto p = plan(kIdle, config(KillSwitchMode::Persistent, false));
  p.filters.back().conditions.push_back(cond::Loopback{});  // a conditional block is not a catch-all
  EXPECT_FALSE(blocks_everything(p));
}

}  // namespace
}  // namespace teskal::service::win::wfp
