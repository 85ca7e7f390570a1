/*
 * Tests the Wintun-backed tunnel device and the netsh DNS command builder. The plain tests check
 * argument vectors and the provider's refusal of bad library paths. The TunDeviceTest fixture
 * enters a private network namespace, builds a veth pair with a default route through phys0,
 * points the platform root and SystemRoot at a per-process directory, and opens the teskal0
 * adapter. The device tests compare ip output before and after configure, deconfigure, injected
 * failures and relay route updates, checking that routes, addresses, DNS servers and the NRPT rule
 * come and go together.
 */
#include "service/win/tun/wintun_device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "platform/base/platform.hpp"
#include "platform/iphlp/iphlp.hpp"
#include "platform/kernel/kernel.hpp"
#include "platform/registry/registry.hpp"
#include "platform/security/wide.hpp"
#include "service/win/nrpt/nrpt.hpp"
#include "service/win/tun/ip_config.hpp"
#include "tools/testing/netns.hpp"

namespace teskal::service::win::tun {
namespace {

namespace p = teskal::platform;
using testing::run_ok;

// Dereferences the parse result directly, so it is used only with literals that parse.
IpAddr ip(const char* s) { return *IpAddr::parse(s); }

#if defined(TESKAL_ASAN)
extern "C" int __lsan_do_recoverable_leak_check();

// Many threads have called into the library (each has its last-error slot) when the leak checker looks at
// them all, as it does when the service exits. Its tracer used to die on the library's thread-local storage.
TEST(WintunLibrary, TheLeakCheckerCanScanEveryThreadThatCalledIt) {
  auto module = p::LoadLibraryExW(p::to_utf16(std::string(TESKAL_WINDOWS_DIR) + "/System32/wintun.dll").c_str(),
                                  nullptr, 0);
  ASSERT_NE(module, nullptr);
  using OpenFn = void* (*)(const char16_t*);
  auto open = reinterpret_cast<OpenFn>(p::GetProcAddress(module, "WintunOpenAdapter"));
  ASSERT_NE(open, nullptr);
  std::atomic<int> called{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // 200 threads each make one failing call and then wait, so all of them are still alive while the
  // leak check runs.
  for (int i = 0; i < 200; ++i)
    threads.emplace_back([&] {
      EXPECT_EQ(open(u"no-such-adapter"), nullptr);
      ++called;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  while (called < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The check is repeated ten times against the same live threads, and each run must report no
  // leaks.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  done = true;
  for (auto& t : threads) t.join();
}
#endif

TEST(NetshCommands, OneSetThenAddsWithIndex) {
  // The IPv6 server is skipped for a V4 call, so three IPv4 servers give one set command and two
  // add commands.
  auto cmds = netsh_dns_commands("teskal0", IpFamily::V4,
                                 {ip("10.64.0.1"), ip("fd00:a17:0:1::a40:1"), ip("10.64.0.2"), ip("10.64.0.3")});
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"interface", "ipv4", "set", "dnsservers", "name=teskal0",
                                               "source=static", "address=10.64.0.1", "register=none", "validate=no"}));
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"interface", "ipv4", "add", "dnsservers", "name=teskal0",
                                               "address=10.64.0.2", "index=2", "validate=no"}));
  EXPECT_EQ(cmds[2][6], "index=3");
  // A V6 call with only an IPv4 server still yields the single set command, which clears the list
  // with address=none.
  auto none = netsh_dns_commands("my adapter", IpFamily::V6, {ip("10.64.0.1")});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0][4], "name=my adapter");  // one argument, spaces and all
  EXPECT_EQ(none[0][6], "address=none");
  for (const char* bad : {"", "a\"b", "a\nb"}) EXPECT_FALSE(valid_adapter_name(bad)) << bad;
}

TEST(WintunProvider, RefusesARelativeOrMissingLibrary) {
  // A relative path is refused with its own message rather than being handed to the loader.
  WintunProvider relative("wintun.dll", "teskal0");
  auto r = relative.open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "wintun.dll path must be absolute");
  WintunProvider missing("/nonexistent/wintun.dll", "teskal0");
  r = missing.open();
  ASSERT_FALSE(r);
  // An absolute path that does not exist reaches LoadLibraryExW and reports its error code; the
  // debug form then shows no device.
  EXPECT_EQ(r.error().display(), "LoadLibraryExW failed: 126");
  EXPECT_EQ(missing.debug(), "WintunProvider { dll: /nonexistent/wintun.dll, name: teskal0, device: None }");
}

// A private network namespace with a physical-looking link (phys0, gateway 192.168.7.1), the kernel back-end
// of the IP Helper stand-in, and a private platform root shared with netsh, ipconfig and the Wintun library.
class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when a private namespace cannot be entered.
    if (!testing::can_use_netns() || !testing::enter_private_netns()) GTEST_SKIP() << "needs root";
    dir_ = std::filesystem::temp_directory_path() / ("teskal-tun-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ::setenv("TESKAL_PLATFORM_ROOT", dir_.c_str(), 1);
    ::setenv("SystemRoot", TESKAL_WINDOWS_DIR, 1);
    p::faults::clear();
    // IP Helper calls are answered from this namespace's kernel state, so the ip output below
    // reflects what the device configured.
    p::iphlp::set_backend(p::iphlp::Backend::Netns);
    run_ok({"ip", "link", "add", "phys0", "type", "veth", "peer", "name", "phys1"});
    run_ok({"ip", "link", "set", "phys1", "up"});
    run_ok({"ip", "link", "set", "phys0", "up"});
    run_ok({"ip", "addr", "add", "192.168.7.2/24", "dev", "phys0"});
    run_ok({"ip", "route", "add", "default", "via", "192.168.7.1", "dev", "phys0"});
    sink_ = std::make_shared<log::MemorySink>();
    scoped_ = std::make_unique<log::ScopedSink>(sink_);
    provider_ = std::make_unique<WintunProvider>(std::string(TESKAL_WINDOWS_DIR) + "/System32/wintun.dll", "teskal0");
    auto dev = provider_->open();
    ASSERT_TRUE(dev) << dev.error();
    // The concrete WintunDevice is kept so that tests can reach luid(), state() and
    // update_relay_routes().
    device_ = std::dynamic_pointer_cast<WintunDevice>(*dev);
    // An address of its own keeps the kernel from dropping the adapter's IPv4 routes when ours go.
    run_ok({"ip", "addr", "add", "10.200.0.1/32", "dev", "teskal0"});
  }
  void TearDown() override {
    // Device and provider are released before the environment variables are removed, so their
    // teardown still sees the same platform root.
    device_.reset();
    provider_.reset();
    scoped_.reset();
    p::faults::clear();
    ::unsetenv("TESKAL_PLATFORM_ROOT");
    ::unsetenv("SystemRoot");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static std::string network_state() {
    // The interface's MTU and metric stay as configured; addresses and routes go.
    return run_ok({"ip", "-4", "-br", "addr"}) + run_ok({"ip", "-6", "-br", "addr", "show", "dev", "teskal0"}) +
           run_ok({"ip", "route"}) + run_ok({"ip", "-6", "route", "show", "dev", "teskal0"});
  }
  // The NRPT rule counts as present when its registry key can be opened for reading.
  static bool rule_exists() {
    p::HKEY k = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, p::to_utf16(nrpt::rule_key()).c_str(), 0, p::KEY_READ, &k))
      return false;
    p::RegCloseKey(k);
    return true;
  }
  static TunConfig config() {
    TunConfig c;
    c.addresses = {*IpNetwork::parse("10.64.1.5/32"), *IpNetwork::parse("fd00:a17:0:1::a40:105/128")};
    c.relays = {ip("198.51.100.7"), ip("203.0.113.5")};
    c.dns = {ip("10.64.0.1"), ip("fd00:a17:0:1::a40:1")};
    c.mtu = 1280;
    return c;
  }

  std::filesystem::path dir_;
  std::shared_ptr<log::MemorySink> sink_;
  std::unique_ptr<log::ScopedSink> scoped_;
  std::unique_ptr<WintunProvider> provider_;
  std::shared_ptr<WintunDevice> device_;
};

TEST_F(TunDeviceTest, OpensOnceConfiguresCarriesAndCleansUp) {
  // Created with the tunnel type and GUID, and handed out again on the next open.
  std::ifstream rec(dir_ / "wintun" / "teskal0");
  std::string line;
  std::getline(rec, line);
  EXPECT_EQ(line, "TESKAL {e1465930-b994-4151-8163-6524c2c32797}");
  auto again = provider_->open();
  ASSERT_TRUE(again);
  // A second open returns the same device object rather than creating another adapter.
  EXPECT_EQ(again->get(), device_.get());
  p::NET_LUID luid = 0;
  ASSERT_EQ(p::ConvertInterfaceAliasToLuid(u"teskal0", &luid), p::ERROR_SUCCESS);
  EXPECT_EQ(device_->luid(), luid);

  // A relay reachable only through the tunnel gets no host route.
  run_ok({"ip", "route", "add", "203.0.113.0/24", "dev", "teskal0"});
  const auto before = network_state();
  ASSERT_TRUE(device_->configure(config()));

  auto routes = run_ok({"ip", "route"});
  // The two /1 routes are more specific than the default route, so they take all IPv4 traffic
  // without removing it; the DNS server gets a host route into the tunnel, and the reachable relay
  // gets one via the physical gateway.
  for (const char* want : {"0.0.0.0/1 dev teskal0", "128.0.0.0/1 dev teskal0", "10.64.0.1 dev teskal0",
                           "198.51.100.7 via 192.168.7.1 dev phys0"})
    EXPECT_NE(routes.find(want), std::string::npos) << want << "\n" << routes;
  EXPECT_EQ(routes.find("203.0.113.5"), std::string::npos);
  auto routes6 = run_ok({"ip", "-6", "route", "show", "dev", "teskal0"});
  for (const char* want : {"::/1", "8000::/1", "fd00:a17:0:1::a40:1"})
    EXPECT_NE(routes6.find(want), std::string::npos) << want << "\n" << routes6;
  EXPECT_NE(run_ok({"ip", "link", "show", "teskal0"}).find("mtu 1280"), std::string::npos);
  EXPECT_EQ(p::iphlp::dns_servers("teskal0", p::iphlp::DnsFamily::V4), std::vector<IpAddr>{ip("10.64.0.1")});
  EXPECT_EQ(p::iphlp::dns_servers("teskal0", p::iphlp::DnsFamily::V6), std::vector<IpAddr>{ip("fd00:a17:0:1::a40:1")});
  EXPECT_TRUE(rule_exists());
  // Exactly one DNS cache flush has happened after this single configure.
  EXPECT_EQ(p::iphlp::dns_cache_flushes(), 1u);

  // Traffic to anywhere now enters the adapter.
  rt::Runtime runtime(0);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5555);
  ::inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
  ASSERT_EQ(::sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ::close(s);
  Packet got;
  // The kernel may send other packets (IPv6 router solicitations) into the device first.
  for (int i = 0; i < 10; ++i) {
    auto r = runtime.block_on(device_->recv());
    ASSERT_TRUE(r) << r.error();
    // Packets are read until one has 4 in its first nibble, the IPv4 version field.
    if (!r->empty() && ((*r)[0] >> 4) == 4) {
      got = std::move(*r);
      break;
    }
  }
  // 20 header bytes for IPv4, 8 for UDP and 5 of payload; bytes 16 to 19 hold the destination
  // address.
  ASSERT_EQ(got.size(), 20u + 8u + 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 16, got.begin() + 20), (std::vector<std::uint8_t>{10, 99, 0, 1}));
  EXPECT_EQ(std::string(got.end() - 5, got.end()), "hello");
  // 65535 bytes is accepted and 65536 is refused, so the send limit is the largest IPv4 total
  // length.
  EXPECT_TRUE(runtime.block_on(device_->send(Packet(65535, 0))));
  auto too_big = runtime.block_on(device_->send(Packet(65536, 0)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "packet too large");

  // Configuring again replaces the first configuration; deconfigure leaves the namespace as it was.
  auto second = config();
  // Dropping the IPv6 address must also drop the IPv6 /1 routes, which shows as ::/1 disappearing.
  second.addresses.pop_back();
  second.dns = {ip("10.64.0.1")};
  ASSERT_TRUE(device_->configure(second));
  EXPECT_EQ(run_ok({"ip", "-6", "route", "show", "dev", "teskal0"}).find("::/1"), std::string::npos);
  device_->deconfigure();
  // The namespace must match the snapshot taken before the first configure, and no route removal
  // may have logged a failure.
  EXPECT_EQ(network_state(), before);
  EXPECT_FALSE(rule_exists());
  EXPECT_TRUE(p::iphlp::dns_servers("teskal0", p::iphlp::DnsFamily::V4).empty());
  EXPECT_TRUE(sink_->find("removing route failed").empty());
}

TEST_F(TunDeviceTest, AFailureMidConfigureLeavesNothingBehind) {
  const auto before = network_state();
  struct Case {
    const char* call;
    bool in_netsh;  // the failing call is made by the netsh program
    const char* text;
  };
  const Case cases[] = {
      {"CreateIpForwardEntry2", false, "CreateIpForwardEntry2 failed: 5"},
      {"SetIpInterfaceEntry", false, "SetIpInterfaceEntry failed: 87"},
      {"SetInterfaceDnsSettings", true, "netsh exited with exit code: 1"},
  };
  for (const auto& c : cases) {
    p::faults::clear();
    // A netsh fault goes through the environment because netsh runs as its own process; other
    // calls are injected in-process with code 5 or 87, picked by the last digit of the expected
    // text.
    if (c.in_netsh) ::setenv("TESKAL_PLATFORM_FAULTS", (std::string(c.call) + "=5x1").c_str(), 1);
    else p::faults::inject(c.call, c.text[std::strlen(c.text) - 1] == '5' ? 5 : 87);
    auto r = device_->configure(config());
    ::unsetenv("TESKAL_PLATFORM_FAULTS");
    ASSERT_FALSE(r) << c.call;
    EXPECT_EQ(r.error().display(), c.text);
    // Each failure must roll back everything added so far, leaving no route in state() and no NRPT
    // rule.
    EXPECT_EQ(network_state(), before) << c.call;
    EXPECT_FALSE(rule_exists());
    EXPECT_TRUE(device_->state().routes.empty());
  }
  // And it can be configured afterwards.
  ASSERT_TRUE(device_->configure(config()));
  device_->deconfigure();
  EXPECT_EQ(network_state(), before);
}

// An address or route the system already had (left by a run that crashed) counts as added: teardown removes
// it, so it never outlives the tunnel.
TEST_F(TunDeviceTest, ALeftoverAddressAndRouteGoWithTheTunnel) {
  // A leftover DNS host route and address that match entries configure would add.
  run_ok({"ip", "route", "add", "10.64.0.1/32", "dev", "teskal0"});
  run_ok({"ip", "addr", "add", "10.64.1.5/32", "dev", "teskal0"});
  ASSERT_TRUE(device_->configure(config()));
  const auto state = device_->state();
  // Both leftovers appear in state(), so deconfigure removes them as it would remove its own
  // entries.
  EXPECT_NE(std::find(state.addresses.begin(), state.addresses.end(), *IpNetwork::parse("10.64.1.5/32")),
            state.addresses.end());
  EXPECT_NE(std::find_if(state.routes.begin(), state.routes.end(),
                         [](const RouteEntry& r) { return r.destination == ip("10.64.0.1"); }),
            state.routes.end());
  device_->deconfigure();
  EXPECT_EQ(run_ok({"ip", "route"}).find("10.64.0.1 dev teskal0"), std::string::npos);
  EXPECT_EQ(run_ok({"ip", "-4", "addr", "show", "dev", "teskal0"}).find("10.64.1.5/32"), std::string::npos);
}

TEST_F(TunDeviceTest, RelayRoutesFollowTheDefaultPath) {
  run_ok({"ip", "addr", "add", "192.168.8.2/24", "dev", "phys1"});
  auto c = config();
  c.relays = {ip("198.51.100.7")};
  ASSERT_TRUE(device_->configure(c));
  p::NET_LUID phys0 = 0, phys1 = 0;
  ASSERT_EQ(p::ConvertInterfaceAliasToLuid(u"phys0", &phys0), 0u);
  ASSERT_EQ(p::ConvertInterfaceAliasToLuid(u"phys1", &phys1), 0u);
  const auto state = device_->state();
  // The relay route records the LUID and gateway of the default path; routes[0] is the single
  // relay here.
  ASSERT_EQ(state.routes[0], (RouteEntry{phys0, ip("198.51.100.7"), 32, ip("192.168.7.1")}));

  // The same entries change nothing.
  ASSERT_TRUE(device_->update_relay_routes({state.routes[0]}));
  EXPECT_EQ(device_->state().routes, state.routes);

  RouteEntry moved{phys1, ip("198.51.100.7"), 32, ip("192.168.8.1")};
  // Moving the relay to phys1 must add the new route and remove the old one, keeping a single
  // relay entry.
  ASSERT_TRUE(device_->update_relay_routes({moved}));
  auto routes = run_ok({"ip", "route"});
  EXPECT_NE(routes.find("198.51.100.7 via 192.168.8.1 dev phys1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("198.51.100.7 via 192.168.7.1"), std::string::npos) << routes;
  EXPECT_EQ(device_->state().routes[0], moved);
  EXPECT_EQ(device_->state().routes.size(), state.routes.size());

  // A failing add changes nothing.
  p::faults::inject("CreateIpForwardEntry2", 5);
  // With route creation failing, the recorded relay route must stay the phys1 entry.
  auto r = device_->update_relay_routes({RouteEntry{phys0, ip("198.51.100.7"), 32, ip("192.168.7.1")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(device_->state().routes[0], moved);
  device_->deconfigure();
  // Deconfigure removes the relay route wherever it was moved to.
  EXPECT_EQ(run_ok({"ip", "route"}).find("198.51.100.7"), std::string::npos);
}

}  // namespace
}  // namespace teskal::service::win::tun
