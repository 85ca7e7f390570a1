#pragma once
// Kill-switch plans for tests, built by hand in the shapes the driver hands over, and a view of what the
// filtering platform holds.

#include <optional>
#include <string>
#include <vector>

#include "platform/wfp/fwpm.hpp"
#include "platform/wfp/utf16.hpp"
#include "service/engine_interfaces/interfaces.hpp"
#include "service/win/wfp/filter_plan.hpp"

namespace teskal::service::win::wfp::testing {

inline IpNetwork net(const char* text) { return *IpNetwork::parse(text); }

inline FilterSpec spec(std::string_view name, Layer layer, std::vector<FilterCondition> conds) {
  struct W {
    std::string_view name;
    bool block;
    std::uint8_t weight;
  };
  static const W table[] = {{"teskal-permit-tunnel", false, 15}, {"teskal-permit-loopback", false, 14},
                            {"teskal-permit-relay", false, 13},  {"teskal-block-dns", true, 12},
                            {"teskal-permit-dhcp", false, 11},   {"teskal-permit-ndp", false, 11},
                            {"teskal-permit-lan", false, 10},    {"teskal-permit-linklocal", false, 10},
                            {"teskal-block-all", true, 0}};
  for (const auto& w : table)
    if (w.name == name) return FilterSpec{std::move(conds), w.name, w.block, layer, w.weight};
  return FilterSpec{std::move(conds), name, false, layer, 0};
}

inline constexpr Layer kAll[] = {Layer::ConnectV4, Layer::ConnectV6, Layer::RecvAcceptV4, Layer::RecvAcceptV6};
inline bool is_v6(Layer l) { return l == Layer::ConnectV6 || l == Layer::RecvAcceptV6; }

struct PlanInput {
  std::optional<std::uint64_t> tunnel;
  std::vector<RelayTarget> relays;  // empty in idle and failed
  bool allow_lan = false;
  bool persistent = false;
};

// Every filter of the kill switch, in install order.
inline FilterPlan full_plan(const PlanInput& in) {
  FilterPlan p;
  p.persistent = in.persistent;
  auto& f = p.filters;
  if (in.tunnel)
    for (auto l : kAll) f.push_back(spec("teskal-permit-tunnel", l, {cond::LocalInterface{*in.tunnel}}));
  for (auto l : kAll) f.push_back(spec("teskal-permit-loopback", l, {cond::Loopback{}}));
  for (const auto& r : in.relays)
    f.push_back(spec("teskal-permit-relay", r.address.is_v4() ? Layer::ConnectV4 : Layer::ConnectV6,
                     {cond::RemoteAddress{r.address}, cond::Protocol{r.protocol == 0 ? Proto::Tcp : Proto::Udp},
                      cond::RemotePort{r.port_lo, r.port_hi}, cond::AppId{}}));
  for (auto l : kAll) {
    f.push_back(spec("teskal-block-dns", l, {cond::Protocol{Proto::Udp}, cond::RemotePort{53, 53}}));
    f.push_back(spec("teskal-block-dns", l, {cond::Protocol{Proto::Tcp}, cond::RemotePort{53, 53}}));
  }
  for (auto l : {Layer::ConnectV4, Layer::RecvAcceptV4})
    f.push_back(spec("teskal-permit-dhcp", l, {cond::Protocol{Proto::Udp}, cond::LocalPort{68}, cond::RemotePort{67, 67}}));
  for (auto l : {Layer::ConnectV6, Layer::RecvAcceptV6})
    f.push_back(
        spec("teskal-permit-dhcp", l, {cond::Protocol{Proto::Udp}, cond::LocalPort{546}, cond::RemotePort{547, 547}}));
  for (const char* n : {"fe80::/10", "ff02::/16"})
    for (auto l : {Layer::ConnectV6, Layer::RecvAcceptV6})
      f.push_back(spec("teskal-permit-ndp", l, {cond::Protocol{Proto::Icmpv6}, cond::RemoteSubnet{net(n)}}));
  if (in.allow_lan)
    for (const char* n : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
                          "fe80::/10", "fc00::/7", "ff00::/8"}) {
      bool v6 = net(n).addr.is_v6();
      f.push_back(spec("teskal-permit-lan", v6 ? Layer::ConnectV6 : Layer::ConnectV4, {cond::RemoteSubnet{net(n)}}));
      f.push_back(spec("teskal-permit-lan", v6 ? Layer::RecvAcceptV6 : Layer::RecvAcceptV4, {cond::RemoteSubnet{net(n)}}));
    }
  for (auto l : kAll) f.push_back(spec("teskal-block-all", l, {}));
  return p;
}

// Kill switch off, connected, tunnel with IPv4 only.
inline FilterPlan leak_plan_v4_only(const PlanInput& in) {
  FilterPlan p;
  for (auto l : kAll) {
    p.filters.push_back(spec("teskal-permit-tunnel", l, {cond::LocalInterface{*in.tunnel}}));
    p.filters.push_back(spec("teskal-permit-loopback", l, {cond::Loopback{}}));
    p.filters.push_back(spec("teskal-block-dns", l, {cond::Protocol{Proto::Udp}, cond::RemotePort{53, 53}}));
    p.filters.push_back(spec("teskal-block-dns", l, {cond::Protocol{Proto::Tcp}, cond::RemotePort{53, 53}}));
  }
  for (const auto& s : full_plan(in).filters)
    if (is_v6(s.layer) && s.name != "teskal-block-dns" && s.name != "teskal-permit-loopback" &&
        s.name != "teskal-permit-tunnel")
      p.filters.push_back(s);
  for (const char* n : {"fe80::/10", "ff02::/16"}) {
    p.filters.push_back(spec("teskal-permit-linklocal", Layer::ConnectV6, {cond::RemoteSubnet{net(n)}}));
    p.filters.push_back(spec("teskal-permit-linklocal", Layer::RecvAcceptV6, {cond::RemoteSubnet{net(n)}}));
  }
  return p;
}

// One installed filter as the platform reports it.
struct Installed {
  std::uint64_t id = 0;
  std::string name;
  std::uint32_t flags = 0;
  int layer = -1;  // index in the order of Layer
  std::uint8_t weight = 0;
  bool block = false;
  std::vector<platform::FWPM_FILTER_CONDITION0> conditions;  // valid until the next call of installed()
};

// Every filter of the service's provider on the four layers, in layer order, read through a session of its own.
inline std::vector<Installed> installed() {
  using namespace teskal::platform;
  static std::vector<FWPM_FILTER0**> keep;  // what the conditions point into, freed on the next call
  for (auto*& e : keep) FwpmFreeMemory0(reinterpret_cast<void**>(&e));
  keep.clear();
  static const GUID provider = {0x944523e7, 0x5bd4, 0x433c, {0xb0, 0x09, 0x9f, 0xbe, 0x2d, 0xbf, 0xf7, 0xb5}};
  static const GUID layers[] = {FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V6,
                                FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6};
  std::vector<Installed> out;
  HANDLE h = nullptr;
  if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h)) return out;
  for (int li = 0; li < 4; ++li) {
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    GUID pk = provider;
    t.providerKey = &pk;
    t.layerKey = layers[li];
    t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    t.actionMask = 0xFFFFFFFF;
    HANDLE e = nullptr;
    if (FwpmFilterCreateEnumHandle0(h, &t, &e)) break;
    FWPM_FILTER0** entries = nullptr;
    UINT32 n = 0;
    if (FwpmFilterEnum0(h, e, 100000, &entries, &n) == 0 && n) {
      keep.push_back(entries);
      for (UINT32 i = 0; i < n; ++i) {
        const auto& f = *entries[i];
        Installed x;
        x.id = f.filterId;
        x.name = wfp_utf16::to_utf8(f.displayData.name).value_or("?");
        x.flags = f.flags;
        x.layer = li;
        x.weight = f.weight.uint8;
        x.block = f.action.type == FWP_ACTION_BLOCK;
        x.conditions.assign(f.filterCondition, f.filterCondition + f.numFilterConditions);
        out.push_back(std::move(x));
      }
    }
    FwpmFilterDestroyEnumHandle0(h, e);
  }
  FwpmEngineClose0(h);
  return out;
}

inline std::vector<std::string> names(const std::vector<Installed>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.name);
  return out;
}

// The names of a plan's filters, in the layer order the platform lists them.
inline std::vector<std::string> names(const FilterPlan& p) {
  std::vector<std::string> out;
  for (auto l : kAll)
    for (const auto& s : p.filters)
      if (s.layer == l) out.emplace_back(s.name);
  return out;
}

}  // namespace teskal::service::win::wfp::testing
