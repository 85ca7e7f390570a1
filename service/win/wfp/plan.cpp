#include "service/win/wfp/plan.hpp"

#include <array>
#include <string_view>

namespace teskal::service::win::wfp {

namespace {

constexpr std::string_view kPermitTunnel = "teskal-permit-tunnel";
constexpr std::string_view kPermitLoopback = "teskal-permit-loopback";
constexpr std::string_view kPermitRelay = "teskal-permit-relay";
constexpr std::string_view kBlockDns = "teskal-block-dns";
constexpr std::string_view kPermitDhcp = "teskal-permit-dhcp";
constexpr std::string_view kPermitNdp = "teskal-permit-ndp";
constexpr std::string_view kPermitLan = "teskal-permit-lan";
constexpr std::string_view kPermitLinkLocal = "teskal-permit-linklocal";
constexpr std::string_view kBlockAll = "teskal-block-all";

constexpr std::array kAllLayers = {Layer::ConnectV4, Layer::ConnectV6, Layer::RecvAcceptV4, Layer::RecvAcceptV6};

struct Named {
  std::string_view name;
  bool block;
  std::uint8_t weight;
};
constexpr Named kFilters[] = {
    {kPermitTunnel, false, 15}, {kPermitLoopback, false, 14}, {kPermitRelay, false, 13},
    {kBlockDns, true, 12},      {kPermitDhcp, false, 11},     {kPermitNdp, false, 11},
    {kPermitLan, false, 10},    {kPermitLinkLocal, false, 10}, {kBlockAll, true, 0},
};

FilterSpec filter(std::string_view name, Layer layer, std::vector<FilterCondition> conditions) {
  for (const auto& f : kFilters)
    if (f.name == name) return FilterSpec{std::move(conditions), f.name, f.block, layer, f.weight};
  return FilterSpec{std::move(conditions), name, true, layer, 0};  // not reached: every name is in the table
}

IpNetwork net(const char* text) { return *IpNetwork::parse(text); }

const std::vector<IpNetwork>& lan_networks() {
  static const std::vector<IpNetwork> nets = {net("10.0.0.0/8"),     net("172.16.0.0/12"), net("192.168.0.0/16"),
                                              net("169.254.0.0/16"), net("224.0.0.0/4"),   net("fe80::/10"),
                                              net("fc00::/7"),       net("ff00::/8")};
  return nets;
}

const std::vector<IpNetwork>& link_local_networks() {
  static const std::vector<IpNetwork> nets = {net("169.254.0.0/16"), net("224.0.0.0/24"), net("fe80::/10"),
                                              net("ff02::/16")};
  return nets;
}

Layer connect_layer(IpFamily f) { return f == IpFamily::V4 ? Layer::ConnectV4 : Layer::ConnectV6; }
Layer accept_layer(IpFamily f) { return f == IpFamily::V4 ? Layer::RecvAcceptV4 : Layer::RecvAcceptV6; }
bool is_v4(Layer l) { return l == Layer::ConnectV4 || l == Layer::RecvAcceptV4; }

bool idle_or_failed(const core::CoreState& s) {
  return std::holds_alternative<core::state::Idle>(s) || std::holds_alternative<core::state::Failed>(s);
}

std::vector<FilterCondition> dns(Proto p) { return {cond::Protocol{p}, cond::RemotePort{53, 53}}; }

void add_subnet_pairs(std::vector<FilterSpec>& out, std::string_view name, const std::vector<IpNetwork>& nets,
                      bool want_v4, bool want_v6) {
  for (const auto& n : nets) {
    auto f = n.addr.family();
    if ((f == IpFamily::V4 && !want_v4) || (f == IpFamily::V6 && !want_v6)) continue;
    out.push_back(filter(name, connect_layer(f), {cond::RemoteSubnet{n}}));
    out.push_back(filter(name, accept_layer(f), {cond::RemoteSubnet{n}}));
  }
}

// The kill switch is off: keep DNS inside the tunnel, and close a family the tunnel does not carry so that
// its traffic cannot leave beside the tunnel.
std::vector<FilterSpec> leak_plan(const core::CoreState& state, const KillSwitchConfig& config) {
  std::vector<FilterSpec> out;
  const auto luid = *config.tunnel_luid;
  for (auto layer : kAllLayers) {
    out.push_back(filter(kPermitTunnel, layer, {cond::LocalInterface{luid}}));
    out.push_back(filter(kPermitLoopback, layer, {cond::Loopback{}}));
    out.push_back(filter(kBlockDns, layer, dns(Proto::Udp)));
    out.push_back(filter(kBlockDns, layer, dns(Proto::Tcp)));
  }
  if (!config.tunnel_families) return out;
  const bool miss_v4 = !config.tunnel_families->has_v4, miss_v6 = !config.tunnel_families->has_v6;
  if (!miss_v4 && !miss_v6) return out;
  for (auto& f : full_plan(state, config)) {
    bool missing = is_v4(f.layer) ? miss_v4 : miss_v6;
    if (!missing || f.name == kBlockDns || f.name == kPermitLoopback || f.name == kPermitTunnel) continue;
    out.push_back(std::move(f));
  }
  add_subnet_pairs(out, kPermitLinkLocal, link_local_networks(), miss_v4, miss_v6);
  return out;
}

}  // namespace

std::vector<FilterSpec> full_plan(const core::CoreState& state, const KillSwitchConfig& config) {
  std::vector<FilterSpec> out;
  if (config.tunnel_luid)
    for (auto layer : kAllLayers) out.push_back(filter(kPermitTunnel, layer, {cond::LocalInterface{*config.tunnel_luid}}));
  for (auto layer : kAllLayers) out.push_back(filter(kPermitLoopback, layer, {cond::Loopback{}}));
  if (!idle_or_failed(state)) {
    for (const auto& t : config.relays) {
      out.push_back(filter(kPermitRelay, connect_layer(t.address.family()),
                         {cond::RemoteAddress{t.address}, cond::Protocol{t.protocol == 0 ? Proto::Tcp : Proto::Udp},
                          cond::RemotePort{t.port_lo, t.port_hi}, cond::AppId{}}));
    }
  }
  for (auto layer : kAllLayers) {
    out.push_back(filter(kBlockDns, layer, dns(Proto::Udp)));
    out.push_back(filter(kBlockDns, layer, dns(Proto::Tcp)));
  }
  for (auto layer : {Layer::ConnectV4, Layer::RecvAcceptV4})
    out.push_back(filter(kPermitDhcp, layer, {cond::Protocol{Proto::Udp}, cond::LocalPort{68}, cond::RemotePort{67, 67}}));
  for (auto layer : {Layer::ConnectV6, Layer::RecvAcceptV6})
    out.push_back(
        filter(kPermitDhcp, layer, {cond::Protocol{Proto::Udp}, cond::LocalPort{546}, cond::RemotePort{547, 547}}));
  for (const char* subnet : {"fe80::/10", "ff02::/16"})
    for (auto layer : {Layer::ConnectV6, Layer::RecvAcceptV6})
      out.push_back(filter(kPermitNdp, layer, {cond::Protocol{Proto::Icmpv6}, cond::RemoteSubnet{net(subnet)}}));
  if (config.allow_lan) add_subnet_pairs(out, kPermitLan, lan_networks(), true, true);
  for (auto layer : kAllLayers) out.push_back(filter(kBlockAll, layer, {}));
  return out;
}

FilterPlan plan(const core::CoreState& state, const KillSwitchConfig& config) {
  switch (config.mode) {
    case KillSwitchMode::Persistent:
      return FilterPlan{full_plan(state, config), true};
    case KillSwitchMode::WhileConnecting:
      if (idle_or_failed(state)) return {};
      return FilterPlan{full_plan(state, config), false};
    case KillSwitchMode::Off:
      if (std::holds_alternative<core::state::Connected>(state) && config.tunnel_luid)
        return FilterPlan{leak_plan(state, config), false};
      return {};
  }
  return {};
}

bool blocks_everything(const FilterPlan& plan) {
  bool seen[4] = {};
  for (const auto& f : plan.filters)
    if (f.block && f.weight == 0 && f.conditions.empty()) seen[static_cast<int>(f.layer) & 3] = true;
  return seen[0] && seen[1] && seen[2] && seen[3];
}

}  // namespace teskal::service::win::wfp
