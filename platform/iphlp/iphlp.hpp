#pragma once
// IP Helper: interfaces, unicast addresses, routes, best-route lookup and change notifications.
//
// Two back-ends behind the same calls. By default an in-memory model kept in the platform root (iphlp/),
// shared by every process of the system (the service, the netsh and ipconfig stand-ins, tests): routes and
// addresses live only there. When the platform root's "iphlp/backend" file names a private network namespace
// ("netns <inode>", written by set_backend from inside it), routes, addresses and the interface MTU are the
// kernel's, through rtnetlink, so configured routes carry real traffic; in any other namespace that back-end
// refuses to run (ERROR_NOT_SUPPORTED), so the host's routing table is never touched. Interfaces are the kernel's links of the current namespace plus the model's simulated
// ones; DNS servers and the resolver cache are always the model's.
//
// A LUID is the interface type in bits 48-63 and the interface index in bits 24-47, as Windows lays it out.
// Every call can be made to fail through fault injection (by its name).

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.hpp"
#include "platform/base/winerror.hpp"

namespace teskal::platform {

using NET_LUID = std::uint64_t;
using ADDRESS_FAMILY = std::uint16_t;  // AF_UNSPEC, AF_INET, AF_INET6
using HANDLE = void*;

inline constexpr std::uint16_t IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr std::uint16_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr std::uint16_t IF_TYPE_PROP_VIRTUAL = 53;

inline NET_LUID luid_of(std::uint16_t if_type, std::uint32_t index) {
  return NET_LUID{if_type} << 48 | NET_LUID{index & 0xFFFFFF} << 24;
}
inline std::uint32_t index_of(NET_LUID luid) { return static_cast<std::uint32_t>(luid >> 24) & 0xFFFFFF; }

struct SOCKADDR_INET {
  ADDRESS_FAMILY si_family = AF_UNSPEC;
  IpAddr addr;
  static SOCKADDR_INET of(const IpAddr& a) { return {a.is_v4() ? ADDRESS_FAMILY(AF_INET) : ADDRESS_FAMILY(AF_INET6), a}; }
  friend bool operator==(const SOCKADDR_INET&, const SOCKADDR_INET&) = default;
};

struct IP_ADDRESS_PREFIX {
  SOCKADDR_INET Prefix;
  std::uint8_t PrefixLength = 0;
  friend bool operator==(const IP_ADDRESS_PREFIX&, const IP_ADDRESS_PREFIX&) = default;
};

enum NL_ROUTE_PROTOCOL : std::uint32_t { MIB_IPPROTO_OTHER = 1, MIB_IPPROTO_LOCAL = 2, MIB_IPPROTO_NETMGMT = 3 };
enum NL_PREFIX_ORIGIN : std::uint32_t { IpPrefixOriginOther = 0, IpPrefixOriginManual = 1 };
enum NL_SUFFIX_ORIGIN : std::uint32_t { IpSuffixOriginOther = 0, IpSuffixOriginManual = 1 };
enum NL_DAD_STATE : std::uint32_t { IpDadStateInvalid = 0, IpDadStatePreferred = 4 };

struct MIB_IPINTERFACE_ROW {
  ADDRESS_FAMILY Family = AF_UNSPEC;
  NET_LUID InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  std::uint32_t NlMtu = 0;
  bool UseAutomaticMetric = true;
  std::uint32_t Metric = 0;
  std::uint32_t SitePrefixLength = 0;
  bool Connected = false;
};

struct MIB_UNICASTIPADDRESS_ROW {
  SOCKADDR_INET Address;
  NET_LUID InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  NL_PREFIX_ORIGIN PrefixOrigin = IpPrefixOriginOther;
  NL_SUFFIX_ORIGIN SuffixOrigin = IpSuffixOriginOther;
  std::uint8_t OnLinkPrefixLength = 0;
  NL_DAD_STATE DadState = IpDadStateInvalid;
};

struct MIB_IPFORWARD_ROW2 {
  NET_LUID InterfaceLuid = 0;
  std::uint32_t InterfaceIndex = 0;
  IP_ADDRESS_PREFIX DestinationPrefix;
  SOCKADDR_INET NextHop;
  std::uint32_t Metric = 0;
  NL_ROUTE_PROTOCOL Protocol = MIB_IPPROTO_OTHER;
  bool Loopback = false;
};

using MIB_IPFORWARD_TABLE2 = std::vector<MIB_IPFORWARD_ROW2>;

void InitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW* row);
// Reads the row of (Family, InterfaceLuid). ERROR_NOT_FOUND for an unknown interface.
DWORD GetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row);
// Writes NlMtu, UseAutomaticMetric, Metric and SitePrefixLength of (Family, InterfaceLuid).
DWORD SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row);

void InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row);
// ERROR_OBJECT_ALREADY_EXISTS when the interface has the address already.
DWORD CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row);
// ERROR_NOT_FOUND when it has not.
DWORD DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row);
DWORD GetUnicastIpAddressTable(ADDRESS_FAMILY family, std::vector<MIB_UNICASTIPADDRESS_ROW>* table);

void InitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row);
// A route is (interface, destination prefix, next hop): ERROR_OBJECT_ALREADY_EXISTS when that one exists.
DWORD CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);
// ERROR_NOT_FOUND when it does not.
DWORD DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);
DWORD GetIpForwardTable2(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** table);
void FreeMibTable(void* table);
// The route the system would use towards `destination` (optionally only on one interface), and the source
// address it would pick. ERROR_NETWORK_UNREACHABLE when there is none.
DWORD GetBestRoute2(const NET_LUID* interfaceLuid, std::uint32_t interfaceIndex, const SOCKADDR_INET* sourceAddress,
                    const SOCKADDR_INET* destinationAddress, std::uint32_t addressSortOptions,
                    MIB_IPFORWARD_ROW2* bestRoute, SOCKADDR_INET* bestSourceAddress);
// ERROR_NOT_FOUND (as ERROR_INVALID_PARAMETER on Windows for an unknown alias) when no interface has it.
DWORD ConvertInterfaceAliasToLuid(const char16_t* alias, NET_LUID* luid);

enum MIB_NOTIFICATION_TYPE : std::uint32_t { MibParameterNotification, MibAddInstance, MibDeleteInstance, MibInitialNotification };
using PIPINTERFACE_CHANGE_CALLBACK = void (*)(void* callerContext, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type);
using PIPFORWARD_CHANGE_CALLBACK = void (*)(void* callerContext, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type);

// Callbacks run on a thread of the stand-in's own whenever the model or (netns) the kernel's links, addresses or
// routes change. The row passed is null: the stand-in does not say what changed.
DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* callerContext,
                              bool initialNotification, HANDLE* notificationHandle);
DWORD NotifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, void* callerContext,
                         bool initialNotification, HANDLE* notificationHandle);
// Stops the callbacks; returns once a callback in progress has finished (unless called from one).
DWORD CancelMibChangeNotify2(HANDLE notificationHandle);

namespace iphlp {

// Which back-end the calls use.
enum class Backend { Model, Netns };
Backend backend();
// Writes the platform root's choice; Netns names the calling thread's namespace (tests and the demo's
// private namespaces call it from inside theirs).
void set_backend(Backend b);

// Simulated interfaces of the model (a physical adapter in tests). Returns its LUID.
NET_LUID add_interface(std::string_view alias, std::uint16_t if_type = IF_TYPE_ETHERNET_CSMACD, bool connected = true);
void set_connected(NET_LUID luid, bool connected);
void remove_interface(NET_LUID luid);

// DNS servers set on an interface (netsh) and the resolver cache (ipconfig).
enum class DnsFamily { V4, V6 };
DWORD set_dns_servers(std::string_view alias, DnsFamily family, const std::vector<IpAddr>& servers);
// Inserts at 1-based `index` (appends when past the end).
DWORD add_dns_server(std::string_view alias, DnsFamily family, const IpAddr& server, std::uint32_t index);
std::vector<IpAddr> dns_servers(std::string_view alias, DnsFamily family);
DWORD flush_dns_cache();
std::uint64_t dns_cache_flushes();

}  // namespace iphlp
}  // namespace teskal::platform
