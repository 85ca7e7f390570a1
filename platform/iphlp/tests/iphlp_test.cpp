#include "platform/iphlp/iphlp.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/base/platform.hpp"
#include "tools/testing/netns.hpp"

namespace teskal::platform {
namespace {

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

MIB_IPFORWARD_ROW2 route(NET_LUID luid, const char* dest, std::uint8_t prefix, const char* nh = nullptr,
                         std::uint32_t metric = 0) {
  MIB_IPFORWARD_ROW2 r;
  InitializeIpForwardEntry(&r);
  r.InterfaceLuid = luid;
  r.DestinationPrefix = {SOCKADDR_INET::of(ip(dest)), prefix};
  if (nh) r.NextHop = SOCKADDR_INET::of(ip(nh));
  r.Metric = metric;
  r.Protocol = MIB_IPPROTO_NETMGMT;
  return r;
}

MIB_UNICASTIPADDRESS_ROW address(NET_LUID luid, const char* a, std::uint8_t prefix) {
  MIB_UNICASTIPADDRESS_ROW r;
  InitializeUnicastIpAddressEntry(&r);
  r.InterfaceLuid = luid;
  r.Address = SOCKADDR_INET::of(ip(a));
  r.OnLinkPrefixLength = prefix;
  return r;
}

class IpHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("teskal-iphlp-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    set_root_for_tests(dir_);
    faults::clear();
  }
  void TearDown() override {
    faults::clear();
    set_root_for_tests({});
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(IpHelper, RoutesAndAddressesExistOnce) {
  auto eth = iphlp::add_interface("Ethernet");
  auto r = route(eth, "0.0.0.0", 0, "192.168.1.1");
  EXPECT_EQ(CreateIpForwardEntry2(&r), ERROR_SUCCESS);
  EXPECT_EQ(CreateIpForwardEntry2(&r), ERROR_OBJECT_ALREADY_EXISTS);
  auto other_hop = route(eth, "0.0.0.0", 0, "192.168.1.2");
  EXPECT_EQ(CreateIpForwardEntry2(&other_hop), ERROR_SUCCESS);
  EXPECT_EQ(DeleteIpForwardEntry2(&r), ERROR_SUCCESS);
  EXPECT_EQ(DeleteIpForwardEntry2(&r), ERROR_NOT_FOUND);
  auto nowhere = route(luid_of(IF_TYPE_ETHERNET_CSMACD, 0x7ffff0), "10.0.0.0", 8);
  EXPECT_EQ(CreateIpForwardEntry2(&nowhere), ERROR_INVALID_PARAMETER);
  auto mixed = route(eth, "10.0.0.0", 8, "fe80::1");
  EXPECT_EQ(CreateIpForwardEntry2(&mixed), ERROR_INVALID_PARAMETER);

  auto a = address(eth, "192.168.1.10", 24);
  EXPECT_EQ(CreateUnicastIpAddressEntry(&a), ERROR_SUCCESS);
  EXPECT_EQ(CreateUnicastIpAddressEntry(&a), ERROR_OBJECT_ALREADY_EXISTS);
  EXPECT_EQ(DeleteUnicastIpAddressEntry(&a), ERROR_SUCCESS);
  EXPECT_EQ(DeleteUnicastIpAddressEntry(&a), ERROR_NOT_FOUND);

  MIB_IPFORWARD_TABLE2* table = nullptr;
  ASSERT_EQ(GetIpForwardTable2(AF_INET, &table), ERROR_SUCCESS);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ((*table)[0].NextHop.addr, ip("192.168.1.2"));
  FreeMibTable(table);
  faults::inject("GetIpForwardTable2", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GetIpForwardTable2(AF_UNSPEC, &table), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(IpHelper, BestRoutePrefersLongestPrefixThenMetric) {
  auto eth = iphlp::add_interface("Ethernet");
  auto wifi = iphlp::add_interface("Wi-Fi");
  auto down = iphlp::add_interface("Cable", IF_TYPE_ETHERNET_CSMACD, false);
  for (auto r : {route(eth, "0.0.0.0", 0, "192.168.1.1", 10), route(wifi, "0.0.0.0", 0, "10.1.1.1", 5),
                 route(eth, "203.0.113.0", 24, "192.168.1.254", 50), route(down, "203.0.113.7", 32)})
    ASSERT_EQ(CreateIpForwardEntry2(&r), ERROR_SUCCESS);
  auto a = address(wifi, "10.1.1.20", 24);
  ASSERT_EQ(CreateUnicastIpAddressEntry(&a), ERROR_SUCCESS);

  struct Case {
    const char* dest;
    const NET_LUID* only;
    DWORD status;
    NET_LUID luid;
    const char* next_hop;
  };
  const Case cases[] = {
      {"198.51.100.1", nullptr, ERROR_SUCCESS, wifi, "10.1.1.1"},          // lower metric
      {"203.0.113.7", nullptr, ERROR_SUCCESS, eth, "192.168.1.254"},       // longer prefix; /32 is disconnected
      {"198.51.100.1", &eth, ERROR_SUCCESS, eth, "192.168.1.1"},           // only on one interface
      {"2001:db8::1", nullptr, ERROR_NETWORK_UNREACHABLE, 0, nullptr},
  };
  for (const auto& c : cases) {
    MIB_IPFORWARD_ROW2 best;
    SOCKADDR_INET src;
    auto dest = SOCKADDR_INET::of(ip(c.dest));
    ASSERT_EQ(GetBestRoute2(c.only, 0, nullptr, &dest, 0, &best, &src), c.status) << c.dest;
    if (c.status) continue;
    EXPECT_EQ(best.InterfaceLuid, c.luid) << c.dest;
    EXPECT_EQ(best.NextHop.addr, ip(c.next_hop)) << c.dest;
  }
  MIB_IPFORWARD_ROW2 best;
  SOCKADDR_INET src;
  auto dest = SOCKADDR_INET::of(ip("192.0.2.1"));
  ASSERT_EQ(GetBestRoute2(&wifi, 0, nullptr, &dest, 0, &best, &src), ERROR_SUCCESS);
  EXPECT_EQ(src.addr, ip("10.1.1.20"));
}

TEST_F(IpHelper, InterfaceSettingsAndDns) {
  auto eth = iphlp::add_interface("Ethernet");
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET6;
  row.InterfaceLuid = eth;
  ASSERT_EQ(GetIpInterfaceEntry(&row), ERROR_SUCCESS);
  EXPECT_TRUE(row.Connected);
  row.NlMtu = 1280;
  row.UseAutomaticMetric = false;
  row.Metric = 5;
  ASSERT_EQ(SetIpInterfaceEntry(&row), ERROR_SUCCESS);
  MIB_IPINTERFACE_ROW back;
  InitializeIpInterfaceEntry(&back);
  back.Family = AF_INET6;
  back.InterfaceLuid = eth;
  ASSERT_EQ(GetIpInterfaceEntry(&back), ERROR_SUCCESS);
  EXPECT_EQ(back.NlMtu, 1280u);
  EXPECT_EQ(back.Metric, 5u);
  EXPECT_FALSE(back.UseAutomaticMetric);
  back.InterfaceLuid = eth + (1u << 24);
  EXPECT_EQ(GetIpInterfaceEntry(&back), ERROR_NOT_FOUND);

  NET_LUID found = 0;
  ASSERT_EQ(ConvertInterfaceAliasToLuid(u"ethernet", &found), ERROR_SUCCESS);
  EXPECT_EQ(found, eth);
  EXPECT_EQ(ConvertInterfaceAliasToLuid(u"nope", &found), ERROR_NOT_FOUND);

  using iphlp::DnsFamily;
  ASSERT_EQ(iphlp::set_dns_servers("Ethernet", DnsFamily::V4, {ip("10.64.0.1")}), ERROR_SUCCESS);
  ASSERT_EQ(iphlp::add_dns_server("Ethernet", DnsFamily::V4, ip("10.64.0.3"), 3), ERROR_SUCCESS);
  ASSERT_EQ(iphlp::add_dns_server("Ethernet", DnsFamily::V4, ip("10.64.0.2"), 2), ERROR_SUCCESS);
  EXPECT_EQ(iphlp::dns_servers("Ethernet", DnsFamily::V4),
            (std::vector<IpAddr>{ip("10.64.0.1"), ip("10.64.0.2"), ip("10.64.0.3")}));
  EXPECT_TRUE(iphlp::dns_servers("Ethernet", DnsFamily::V6).empty());
  EXPECT_EQ(iphlp::set_dns_servers("Nope", DnsFamily::V4, {}), ERROR_NOT_FOUND);
  EXPECT_EQ(iphlp::flush_dns_cache(), ERROR_SUCCESS);
  EXPECT_EQ(iphlp::dns_cache_flushes(), 1u);
}

TEST_F(IpHelper, CorruptModelIsRefusedAndKept) {
  iphlp::add_interface("Ethernet");
  {
    std::ofstream f(dir_ / "iphlp" / "model.json", std::ios::trunc);
    f << "{\"interfaces\":";
  }
  auto r = route(luid_of(IF_TYPE_ETHERNET_CSMACD, 0x800000), "0.0.0.0", 0);
  EXPECT_EQ(CreateIpForwardEntry2(&r), ERROR_INVALID_DATA);
  std::ifstream f(dir_ / "iphlp" / "model.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "{\"interfaces\":");
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  static void on_route(void* ctx, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    auto* c = static_cast<Counter*>(ctx);
    std::lock_guard lock(c->mu);
    ++c->n;
    c->cv.notify_all();
  }
  bool wait_for(int at_least) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return n >= at_least; });
  }
};

TEST_F(IpHelper, ModelChangesNotify) {
  auto eth = iphlp::add_interface("Ethernet");
  Counter c;
  HANDLE h = nullptr;
  ASSERT_EQ(NotifyRouteChange2(AF_UNSPEC, &Counter::on_route, &c, false, &h), ERROR_SUCCESS);
  auto r = route(eth, "0.0.0.0", 0, "192.168.1.1");
  ASSERT_EQ(CreateIpForwardEntry2(&r), ERROR_SUCCESS);
  EXPECT_TRUE(c.wait_for(1));
  ASSERT_EQ(CancelMibChangeNotify2(h), ERROR_SUCCESS);
  int after = c.n;
  ASSERT_EQ(DeleteIpForwardEntry2(&r), ERROR_SUCCESS);
  EXPECT_EQ(c.n, after);  // a cancelled registration never calls back (Cancel joined its thread)
  faults::inject("NotifyRouteChange2", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(NotifyRouteChange2(AF_UNSPEC, &Counter::on_route, &c, false, &h), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(IpHelper, KernelBackendRefusesAnyOtherNamespace) {
  // A backend file naming another namespace (as when the service runs outside the one it was set up for).
  std::ofstream(facility_dir("iphlp") / "backend") << "netns 1\n";
  EXPECT_EQ(iphlp::backend(), iphlp::Backend::Netns);
  MIB_IPFORWARD_TABLE2* table = nullptr;
  EXPECT_EQ(GetIpForwardTable2(AF_UNSPEC, &table), ERROR_NOT_SUPPORTED);
  auto r = route(luid_of(IF_TYPE_ETHERNET_CSMACD, 1), "10.0.0.0", 8);
  EXPECT_EQ(CreateIpForwardEntry2(&r), ERROR_NOT_SUPPORTED);
  HANDLE h = nullptr;
  EXPECT_EQ(NotifyRouteChange2(AF_UNSPEC, &Counter::on_route, nullptr, false, &h), ERROR_NOT_SUPPORTED);
}

TEST_F(IpHelper, KernelBackendInAPrivateNamespace) {
  if (!testing::can_use_netns() || !testing::enter_private_netns()) GTEST_SKIP() << "needs root";
  iphlp::set_backend(iphlp::Backend::Netns);
  testing::run_ok({"ip", "link", "add", "phys0", "type", "veth", "peer", "name", "phys1"});
  testing::run_ok({"ip", "link", "set", "phys1", "up"});
  testing::run_ok({"ip", "link", "set", "phys0", "up"});
  NET_LUID phys = 0;
  ASSERT_EQ(ConvertInterfaceAliasToLuid(u"phys0", &phys), ERROR_SUCCESS);
  Counter c;
  HANDLE h = nullptr;
  ASSERT_EQ(NotifyRouteChange2(AF_UNSPEC, &Counter::on_route, &c, false, &h), ERROR_SUCCESS);

  auto a = address(phys, "192.168.7.2", 24);
  ASSERT_EQ(CreateUnicastIpAddressEntry(&a), ERROR_SUCCESS);
  EXPECT_EQ(CreateUnicastIpAddressEntry(&a), ERROR_OBJECT_ALREADY_EXISTS);
  auto def = route(phys, "0.0.0.0", 0, "192.168.7.1", 100);
  ASSERT_EQ(CreateIpForwardEntry2(&def), ERROR_SUCCESS);
  EXPECT_EQ(CreateIpForwardEntry2(&def), ERROR_OBJECT_ALREADY_EXISTS);
  EXPECT_NE(testing::run_ok({"ip", "route", "show", "default"}).find("via 192.168.7.1 dev phys0"), std::string::npos);
  EXPECT_TRUE(c.wait_for(1));

  MIB_IPFORWARD_TABLE2* table = nullptr;
  ASSERT_EQ(GetIpForwardTable2(AF_INET, &table), ERROR_SUCCESS);
  bool seen = false;
  for (const auto& row : *table)
    if (row.DestinationPrefix.PrefixLength == 0 && row.InterfaceLuid == phys && row.Metric == 100 &&
        row.NextHop.addr == ip("192.168.7.1"))
      seen = true;
  FreeMibTable(table);
  EXPECT_TRUE(seen);

  MIB_IPFORWARD_ROW2 best;
  SOCKADDR_INET src;
  auto dest = SOCKADDR_INET::of(ip("198.51.100.9"));
  ASSERT_EQ(GetBestRoute2(nullptr, 0, nullptr, &dest, 0, &best, &src), ERROR_SUCCESS);
  EXPECT_EQ(best.InterfaceLuid, phys);
  EXPECT_EQ(best.NextHop.addr, ip("192.168.7.1"));
  EXPECT_EQ(src.addr, ip("192.168.7.2"));

  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceLuid = phys;
  ASSERT_EQ(GetIpInterfaceEntry(&row), ERROR_SUCCESS);
  row.NlMtu = 1400;
  ASSERT_EQ(SetIpInterfaceEntry(&row), ERROR_SUCCESS);
  EXPECT_NE(testing::run_ok({"ip", "link", "show", "phys0"}).find("mtu 1400"), std::string::npos);

  ASSERT_EQ(DeleteIpForwardEntry2(&def), ERROR_SUCCESS);
  EXPECT_EQ(DeleteIpForwardEntry2(&def), ERROR_NOT_FOUND);
  ASSERT_EQ(DeleteUnicastIpAddressEntry(&a), ERROR_SUCCESS);
  EXPECT_EQ(DeleteUnicastIpAddressEntry(&a), ERROR_NOT_FOUND);
  EXPECT_EQ(GetBestRoute2(nullptr, 0, nullptr, &dest, 0, &best, &src), ERROR_NETWORK_UNREACHABLE);
  ASSERT_EQ(CancelMibChangeNotify2(h), ERROR_SUCCESS);
}

}  // namespace
}  // namespace teskal::platform
