/*
 * Configures a tunnel interface through IP Helper rows and netsh runs. Row builders fill an
 * address or route row for an interface LUID, and the add and delete calls submit those rows. An
 * add that finds the entry already present, or a delete that finds it already gone, counts as
 * success, so repeated calls end in the same state. set_interface_settings reads the interface row
 * first and changes only MTU, metric and site prefix length before writing it back. DNS servers go
 * through netsh: the adapter name is checked, the argument vectors are built, and each one runs in
 * turn from System32 under SystemRoot.
 */
#include "service/win/tun/ip_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/base/process.hpp"
#include "platform/iphlp/iphlp.hpp"

namespace teskal::service::win::tun {

namespace p = teskal::platform;

namespace {

// Only V4 maps to AF_INET; any other family value is treated as IPv6.
p::ADDRESS_FAMILY af(IpFamily f) { return f == IpFamily::V4 ? AF_INET : AF_INET6; }

p::MIB_UNICASTIPADDRESS_ROW address_row(std::uint64_t luid, const IpNetwork& a) {
  p::MIB_UNICASTIPADDRESS_ROW row;
  // Initialize fills the row with defaults first; only the fields below are then overridden.
  p::InitializeUnicastIpAddressEntry(&row);
  row.Address = p::SOCKADDR_INET::of(a.addr);
  row.InterfaceLuid = luid;
  row.OnLinkPrefixLength = a.prefix;
  row.PrefixOrigin = p::IpPrefixOriginManual;
  row.SuffixOrigin = p::IpSuffixOriginManual;
  // Manual origins and the preferred DAD state mark the address as statically assigned and
  // preferred rather than tentative.
  row.DadState = p::IpDadStatePreferred;
  return row;
}

p::MIB_IPFORWARD_ROW2 route_row(std::uint64_t luid, const IpAddr& dest, std::uint8_t prefix,
                                const std::optional<IpAddr>& next_hop) {
  p::MIB_IPFORWARD_ROW2 row;
  p::InitializeIpForwardEntry(&row);
  row.InterfaceLuid = luid;
  row.DestinationPrefix = {p::SOCKADDR_INET::of(dest), prefix};
  // With no next hop, the unspecified address of the destination's family is used, which makes the
  // route on-link; the delete path builds the same row so that it matches the entry add created.
  row.NextHop = p::SOCKADDR_INET::of(next_hop.value_or(IpAddr::unspecified(dest.family())));
  row.Metric = 0;
  row.Protocol = p::MIB_IPPROTO_NETMGMT;
  return row;
}

// Falls back to C:\Windows when SystemRoot is unset, so netsh is always started by an absolute
// path and never looked up through PATH.
std::filesystem::path system32(const char* program) {
  const char* root = std::getenv("SystemRoot");
  return std::filesystem::path(root ? root : "C:\\Windows") / "System32" / program;
}

}  // namespace

Result<void, Error> set_interface_settings(std::uint64_t luid, IpFamily family, std::uint16_t mtu,
                                           std::uint32_t metric) {
  p::MIB_IPINTERFACE_ROW row;
  p::InitializeIpInterfaceEntry(&row);
  row.Family = af(family);
  row.InterfaceLuid = luid;
  // Reading the row first keeps every field this function does not set at its current value; any
  // nonzero return is the error code.
  if (auto rc = p::GetIpInterfaceEntry(&row)) return err(Error::call_failed("GetIpInterfaceEntry", rc));
  row.NlMtu = mtu;
  // Automatic metric must be off for the explicit metric below to take effect.
  row.UseAutomaticMetric = false;
  row.Metric = metric;
  row.SitePrefixLength = 0;
  if (auto rc = p::SetIpInterfaceEntry(&row)) return err(Error::call_failed("SetIpInterfaceEntry", rc));
  return ok_v;
}

Result<void, Error> add_address(std::uint64_t luid, const IpNetwork& address) {
  auto row = address_row(luid, address);
  auto rc = p::CreateUnicastIpAddressEntry(&row);
  // ERROR_OBJECT_ALREADY_EXISTS counts as success, so an address left from an earlier run is
  // adopted rather than failing configuration.
  if (rc && rc != p::ERROR_OBJECT_ALREADY_EXISTS) return err(Error::call_failed("CreateUnicastIpAddressEntry", rc));
  return ok_v;
}

Result<void, Error> delete_address(std::uint64_t luid, const IpNetwork& address) {
  auto row = address_row(luid, address);
  auto rc = p::DeleteUnicastIpAddressEntry(&row);
  // A missing address counts as deleted, so teardown can be repeated without error.
  if (rc && rc != p::ERROR_NOT_FOUND) return err(Error::call_failed("DeleteUnicastIpAddressEntry", rc));
  return ok_v;
}

Result<void, Error> add_route(std::uint64_t luid, const IpAddr& destination, std::uint8_t prefix,
                              const std::optional<IpAddr>& next_hop) {
  auto row = route_row(luid, destination, prefix, next_hop);
  auto rc = p::CreateIpForwardEntry2(&row);
  if (rc && rc != p::ERROR_OBJECT_ALREADY_EXISTS) return err(Error::call_failed("CreateIpForwardEntry2", rc));
  return ok_v;
}

Result<void, Error> delete_route(std::uint64_t luid, const IpAddr& destination, std::uint8_t prefix,
                                 const std::optional<IpAddr>& next_hop) {
  auto row = route_row(luid, destination, prefix, next_hop);
  auto rc = p::DeleteIpForwardEntry2(&row);
  if (rc && rc != p::ERROR_NOT_FOUND) return err(Error::call_failed("DeleteIpForwardEntry2", rc));
  return ok_v;
}

Result<BestRoute, Error> best_route(const IpAddr& destination) {
  p::MIB_IPFORWARD_ROW2 row;
  p::SOCKADDR_INET source;
  auto dest = p::SOCKADDR_INET::of(destination);
  // With no interface or source address given, the system picks the route it would use for
  // destination; the source address it fills in is not used.
  if (auto rc = p::GetBestRoute2(nullptr, 0, nullptr, &dest, 0, &row, &source))
    return err(Error::call_failed("GetBestRoute2", rc));
  BestRoute b;
  b.interface_luid = row.InterfaceLuid;
  const bool known = row.NextHop.si_family == AF_INET || row.NextHop.si_family == AF_INET6;
  // A next hop of any family other than IPv4 or IPv6 is reported as the unspecified address in the
  // destination's family.
  b.next_hop = known ? row.NextHop.addr : IpAddr::unspecified(destination.family());
  return b;
}

bool valid_adapter_name(std::string_view name) {
  // Empty names and names over 128 bytes are refused; the limit counts bytes, so a UTF-8 name may
  // hold fewer than 128 characters.
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  return true;
}

std::vector<std::vector<std::string>> netsh_dns_commands(std::string_view adapter, IpFamily family,
                                                         const std::vector<IpAddr>& servers) {
  const std::string f = family == IpFamily::V4 ? "ipv4" : "ipv6";
  const std::string name = "name=" + std::string(adapter);
  std::vector<IpAddr> mine;
  for (const auto& s : servers)
    if (s.family() == family) mine.push_back(s);
  std::vector<std::vector<std::string>> out;
  // The first command always runs and replaces the static list; address=none clears the list when
  // no server matches.
  out.push_back({"interface", f, "set", "dnsservers", name, "source=static",
                 "address=" + (mine.empty() ? std::string("none") : mine[0].to_string()), "register=none",
                 "validate=no"});
  // The remaining servers are appended with index k+1, so the second server gets index=2 and the
  // third index=3.
  for (std::size_t k = 1; k < mine.size(); ++k)
    out.push_back({"interface", f, "add", "dnsservers", name, "address=" + mine[k].to_string(),
                   "index=" + std::to_string(k + 1), "validate=no"});
  return out;
}

Result<void, Error> run_netsh(std::string_view adapter, IpFamily family, const std::vector<IpAddr>& servers) {
  if (!valid_adapter_name(adapter)) return err(Error("invalid adapter name"));
  const auto exe = system32("netsh.exe").string();
  // args is a per-command copy, so the executable path can be put in front without changing the
  // built list.
  for (auto args : netsh_dns_commands(adapter, family, servers)) {
    args.insert(args.begin(), exe);
    auto r = p::run_process(args);
    // A failure to start the process is returned unchanged, and later commands are not run.
    if (!r) return err(std::move(r).error());
    if (r->exit_code != 0) {
      auto code = static_cast<std::uint32_t>(r->exit_code);
      char buf[32];
      // Exit codes with the top bit set are printed in hex and others in decimal, so 1 gives "exit
      // code: 1" and 0x80000001 gives "exit code: 0x80000001".
      if (code & 0x80000000u) std::snprintf(buf, sizeof buf, "0x%x", code);
      else std::snprintf(buf, sizeof buf, "%u", code);
      return err(Error(std::string("netsh exited with exit code: ") + buf));
    }
  }
  return ok_v;
}

}  // namespace teskal::service::win::tun
