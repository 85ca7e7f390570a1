// teskal-wfp-nft --service-exe PATH [--table NAME]
//
// Prints, as an nftables script for the network namespace it runs in, the filters the filtering-engine
// stand-in holds right now (committed, of every live session), so that a test can put them in force on real
// packets. The two ALE layers become two chains: auth-connect the output hook, auth-receive-accept the input
// hook. As at those layers only the first packet of a flow is judged: packets of flows already let through
// pass. Filters become rules in the order the engine arbitrates them (higher weight first; on a tie a block
// before a permit); the first rule that matches decides, and a packet no rule matches passes.
//
// Conditions: the tunnel interface by its index (the IP Helper stand-in's LUIDs carry the kernel's index),
// loopback as the "lo" device, the remote and local addresses and ports seen from the chain's side, the IP
// protocol, and the service's app id as traffic of uid 0: the service runs as root, and anything else that
// should not pass as the service (the probes) runs under another uid. A filter naming any other program's
// app id never matches here. A condition this cannot express ends the program with an error rather than
// with a table that would let more through.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/platform.hpp"
#include "platform/iphlp/iphlp.hpp"
#include "platform/wfp/fwpm.hpp"
#include "platform/wfp/utf16.hpp"

using namespace teskal::platform;

namespace {

struct Rule {
  bool input = false;  // the auth-receive-accept chain
  bool v6 = false;
  bool block = false;
  UINT64 weight = 0;
  std::string match;  // nft expressions; empty: matches every packet of the family
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "teskal-wfp-nft: %s\n", why.c_str());
  std::exit(1);
}

std::string v4(UINT32 host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf);
}
std::string v6(const UINT8* bytes) {
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, bytes, buf, sizeof buf);
}
int prefix_of(UINT32 mask) {
  int n = 0;
  while (mask & 0x80000000u) {
    ++n;
    mask <<= 1;
  }
  return n;
}

std::string port_value(const FWP_CONDITION_VALUE0& v) {
  if (v.type == FWP_UINT16) return std::to_string(v.uint16);
  if (v.type == FWP_RANGE_TYPE && v.rangeValue->valueLow.type == FWP_UINT16)
    return std::to_string(v.rangeValue->valueLow.uint16) + "-" + std::to_string(v.rangeValue->valueHigh.uint16);
  die("a port condition of an unknown type");
}

// The nft expression of one condition, or nothing when the condition can never match here.
std::optional<std::string> condition(const FWPM_FILTER_CONDITION0& c, bool input, bool is_v6,
                                     const std::vector<UINT8>& service_app) {
  const auto& v = c.conditionValue;
  const std::string dir = input ? "iif" : "oif";
  const std::string remote = std::string(is_v6 ? "ip6 " : "ip ") + (input ? "saddr " : "daddr ");
  if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_INTERFACE && v.type == FWP_UINT64 && c.matchType == FWP_MATCH_EQUAL)
    return "meta " + dir + " " + std::to_string(index_of(*v.uint64));
  if (c.fieldKey == FWPM_CONDITION_FLAGS && v.type == FWP_UINT32 && c.matchType == FWP_MATCH_FLAGS_ALL_SET &&
      v.uint32 == FWP_CONDITION_FLAG_IS_LOOPBACK)
    return "meta " + dir + "name \"lo\"";
  if (c.fieldKey == FWPM_CONDITION_IP_PROTOCOL && v.type == FWP_UINT8 && c.matchType == FWP_MATCH_EQUAL)
    return "meta l4proto " + std::to_string(v.uint8);
  if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS && c.matchType == FWP_MATCH_EQUAL) {
    if (v.type == FWP_UINT32 && !is_v6) return remote + v4(v.uint32);
    if (v.type == FWP_BYTE_ARRAY16_TYPE && is_v6) return remote + v6(v.byteArray16->byteArray16);
    if (v.type == FWP_V4_ADDR_MASK && !is_v6)
      return remote + v4(v.v4AddrMask->addr & v.v4AddrMask->mask) + "/" + std::to_string(prefix_of(v.v4AddrMask->mask));
    if (v.type == FWP_V6_ADDR_MASK && is_v6)
      return remote + v6(v.v6AddrMask->addr) + "/" + std::to_string(std::min<int>(v.v6AddrMask->prefixLength, 128));
    return std::nullopt;  // another family's address never matches on this layer
  }
  if (c.fieldKey == FWPM_CONDITION_IP_REMOTE_PORT)
    return std::string("meta l4proto { tcp, udp } th ") + (input ? "sport " : "dport ") + port_value(v);
  if (c.fieldKey == FWPM_CONDITION_IP_LOCAL_PORT)
    return std::string("meta l4proto { tcp, udp } th ") + (input ? "dport " : "sport ") + port_value(v);
  if (c.fieldKey == FWPM_CONDITION_ALE_APP_ID && v.type == FWP_BYTE_BLOB_TYPE && c.matchType == FWP_MATCH_EQUAL) {
    std::vector<UINT8> id(v.byteBlob->data, v.byteBlob->data + v.byteBlob->size);
    if (id != service_app) return std::nullopt;
    return std::string("meta skuid 0");
  }
  die("a condition this cannot express");
}

std::vector<Rule> rules(HANDLE engine, const std::vector<UINT8>& service_app) {
  struct Layer {
    GUID key;
    bool input, v6;
  };
  const Layer layers[] = {{FWPM_LAYER_ALE_AUTH_CONNECT_V4, false, false},
                          {FWPM_LAYER_ALE_AUTH_CONNECT_V6, false, true},
                          {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, true, false},
                          {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, true, true}};
  std::vector<Rule> out;
  std::optional<GUID> sublayer;
  for (const auto& l : layers) {
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    t.layerKey = l.key;
    t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    t.actionMask = 0xFFFFFFFF;
    HANDLE e = nullptr;
    if (DWORD r = FwpmFilterCreateEnumHandle0(engine, &t, &e)) die("FwpmFilterCreateEnumHandle0 failed: " + std::to_string(r));
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 n = 0;
      if (DWORD r = FwpmFilterEnum0(engine, e, 128, &entries, &n)) die("FwpmFilterEnum0 failed: " + std::to_string(r));
      for (UINT32 i = 0; i < n; ++i) {
        const auto& f = *entries[i];
        // One sublayer keeps the arbitration a plain order; the service uses exactly one.
        if (sublayer && !(*sublayer == f.subLayerKey)) die("filters in more than one sublayer");
        sublayer = f.subLayerKey;
        Rule r{l.input, l.v6, f.action.type == FWP_ACTION_BLOCK, *f.effectiveWeight.uint64, ""};
        bool never = false;
        for (UINT32 k = 0; k < f.numFilterConditions; ++k) {
          auto expr = condition(f.filterCondition[k], l.input, l.v6, service_app);
          if (!expr) never = true;
          else r.match += (r.match.empty() ? "" : " ") + *expr;
        }
        if (!never) out.push_back(std::move(r));
      }
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      if (n == 0) break;
    }
    FwpmFilterDestroyEnumHandle0(engine, e);
  }
  // A stable insertion sort: each rule goes in after the rules it does not precede, so equal rules keep the
  // engine's order (libstdc++'s std::stable_sort warns under clang; there are a few dozen filters).
  auto before = [](const Rule& a, const Rule& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.block && !b.block;
  };
  std::vector<Rule> sorted;
  sorted.reserve(out.size());
  for (auto& r : out) sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), r, before), std::move(r));
  return sorted;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe, table = "teskal_kill_switch";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--service-exe") exe = argv[i + 1];
    else if (a == "--table") table = argv[i + 1];
    else die("usage: teskal-wfp-nft --service-exe PATH [--table NAME]");
  }
  if (exe.empty()) die("usage: teskal-wfp-nft --service-exe PATH [--table NAME]");
  FWP_BYTE_BLOB* app = nullptr;
  auto wide = wfp_utf16::from_utf8(exe);
  if (!wide) die("the service path is not UTF-8");
  if (DWORD r = FwpmGetAppIdFromFileName0(wide->c_str(), &app)) die("FwpmGetAppIdFromFileName0 failed: " + std::to_string(r));
  std::vector<UINT8> service_app(app->data, app->data + app->size);
  FwpmFreeMemory0(reinterpret_cast<void**>(&app));

  std::u16string name = u"teskal-wfp-nft";
  FWPM_SESSION0 s{};
  s.displayData.name = name.data();
  HANDLE engine = nullptr;
  if (DWORD r = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &engine)) die("FwpmEngineOpen0 failed: " + std::to_string(r));
  auto list = rules(engine, service_app);
  FwpmEngineClose0(engine);

  std::printf("table inet %s {\n", table.c_str());
  for (bool input : {false, true}) {
    std::printf("  chain %s {\n    type filter hook %s priority 0; policy accept;\n    ct state established,related accept\n",
                input ? "auth_recv_accept" : "auth_connect", input ? "input" : "output");
    for (const auto& r : list) {
      if (r.input != input) continue;
      std::printf("    meta nfproto %s %s%s%s\n", r.v6 ? "ipv6" : "ipv4", r.match.c_str(), r.match.empty() ? "" : " ",
                  r.block ? "drop" : "accept");
    }
    std::printf("  }\n");
  }
  std::printf("}\n");
  return 0;
}
