#include "service/win/nrpt/nrpt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/log.hpp"
#include "platform/base/platform.hpp"
#include "platform/registry/registry.hpp"
#include "platform/security/wide.hpp"

namespace teskal::service::win::nrpt {
namespace {

namespace p = teskal::platform;
using Bytes = std::vector<std::uint8_t>;

Bytes utf16z(std::u16string_view s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(std::uint8_t(c & 0xff));
    b.push_back(std::uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

TEST(RuleValues, EncodedAsTheResolverReadsThem) {
  auto v = rule_values({*IpAddr::parse("10.64.0.1"), *IpAddr::parse("fd00:a17:0:1::a40:1")});
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0], (RegValue{"Version", RegType::Dword, {2, 0, 0, 0}}));
  EXPECT_EQ(v[1], (RegValue{"Name", RegType::MultiSz, {'.', 0, 0, 0, 0, 0}}));
  EXPECT_EQ(v[2], (RegValue{"ConfigOptions", RegType::Dword, {8, 0, 0, 0}}));
  EXPECT_EQ(v[3], (RegValue{"GenericDNSServers", RegType::Sz, utf16z(u"10.64.0.1;fd00:a17:0:1::a40:1")}));
  EXPECT_EQ(v[4], (RegValue{"IPSECCARestriction", RegType::Sz, {0, 0}}));
  EXPECT_EQ(rule_key(),
            "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
            "{1fe77449-8c2e-48d4-bbf7-20869749c1b0}");
}

// A private registry and an ipconfig stand-in that counts its runs.
class NrptRule : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("teskal-nrpt-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "win" / "System32");
    p::set_root_for_tests(dir_ / "platform");
    p::faults::clear();
    flush_log_ = dir_ / "flushes";
    write_ipconfig("echo \"$@\" >> '" + flush_log_.string() + "'\n");
    ::setenv("SystemRoot", (dir_ / "win").c_str(), 1);
    sink_ = std::make_shared<log::MemorySink>();
    scoped_ = std::make_unique<log::ScopedSink>(sink_);
  }
  void TearDown() override {
    scoped_.reset();
    p::faults::clear();
    p::set_root_for_tests({});
    ::unsetenv("SystemRoot");
    std::filesystem::remove_all(dir_);
  }
  void write_ipconfig(const std::string& body) {
    auto exe = dir_ / "win" / "System32" / "ipconfig.exe";
    std::ofstream(exe) << "#!/bin/sh\n" << body;
    ::chmod(exe.c_str(), 0755);
  }
  int flushes() const {
    std::ifstream f(flush_log_);
    int n = 0;
    for (std::string line; std::getline(f, line);) {
      EXPECT_EQ(line, "/flushdns");
      ++n;
    }
    return n;
  }
  static std::optional<Bytes> value(const char* name) {
    p::HKEY k = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, p::to_utf16(rule_key()).c_str(), 0, p::KEY_QUERY_VALUE, &k)) return {};
    Bytes b(256);
    p::DWORD size = 256;
    auto rc = p::RegQueryValueExW(k, p::to_utf16(name).c_str(), nullptr, nullptr, b.data(), &size);
    p::RegCloseKey(k);
    if (rc) return {};
    b.resize(size);
    return b;
  }
  static bool rule_exists() {
    p::HKEY k = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, p::to_utf16(rule_key()).c_str(), 0, p::KEY_READ, &k)) return false;
    p::RegCloseKey(k);
    return true;
  }
  static TunConfig with_dns(std::vector<IpAddr> dns) {
    TunConfig c;
    c.dns = std::move(dns);
    return c;
  }

  std::filesystem::path dir_, flush_log_;
  std::shared_ptr<log::MemorySink> sink_;
  std::unique_ptr<log::ScopedSink> scoped_;
};

TEST_F(NrptRule, SetWritesAVolatileRuleAndFlushes) {
  bool written = false;
  auto dns = with_dns({*IpAddr::parse("10.64.0.1"), *IpAddr::parse("fd00:a17:0:1::a40:1")});
  ASSERT_TRUE(set_rule(written, dns));
  EXPECT_TRUE(written);
  EXPECT_EQ(flushes(), 1);
  EXPECT_EQ(value("GenericDNSServers"), utf16z(u"10.64.0.1;fd00:a17:0:1::a40:1"));
  EXPECT_EQ(value("Name"), (Bytes{'.', 0, 0, 0, 0, 0}));
  // Writing again overwrites the values of the existing key.
  ASSERT_TRUE(set_rule(written, with_dns({*IpAddr::parse("10.64.0.1")})));
  EXPECT_EQ(value("GenericDNSServers"), utf16z(u"10.64.0.1"));
  p::registry::simulate_reboot();
  EXPECT_FALSE(rule_exists());
}

TEST_F(NrptRule, RemovalFlushesOnlyWhatThisDeviceWrote) {
  struct Case {
    bool rule_present;
    bool flag;
    int flushes;
  };
  const Case cases[] = {{true, true, 1}, {true, false, 0}, {false, false, 0}, {false, true, 1}};
  for (const auto& c : cases) {
    if (c.rule_present) {
      ASSERT_TRUE(write(kParentPath, rule_name(), rule_values({IpAddr::v4(10, 64, 0, 1)})));
    }
    std::filesystem::remove(flush_log_);
    bool written = c.flag;
    // An empty server list removes instead of writing.
    ASSERT_TRUE(set_rule(written, TunConfig{}));
    EXPECT_FALSE(written);
    EXPECT_FALSE(rule_exists());
    EXPECT_EQ(flushes(), c.flushes) << c.rule_present << c.flag;
  }
}

TEST_F(NrptRule, RemoveViaTheStoreAlwaysFlushes) {
  RegistryNrpt store;
  EXPECT_EQ(store.debug(), "RegistryNrpt");
  ASSERT_TRUE(remove_via(store));  // nothing there
  EXPECT_EQ(flushes(), 1);
  ASSERT_TRUE(store.set_rule(kParentPath, rule_name(), rule_values({IpAddr::v4(10, 64, 0, 1)})));
  ASSERT_TRUE(remove_via(store));
  EXPECT_FALSE(rule_exists());
  EXPECT_EQ(flushes(), 2);
  p::faults::inject("RegDeleteTreeW", 5);
  auto r = remove_via(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "RegDeleteTreeW failed: 5");
  EXPECT_EQ(flushes(), 2);
}

TEST_F(NrptRule, RegistryFailuresLeaveTheFlag) {
  struct Case {
    const char* call;
    bool initial;
    bool removing;
    const char* text;
  };
  const Case cases[] = {
      {"RegCreateKeyExW", false, false, "RegCreateKeyExW failed: 5"},
      {"RegSetValueExW", true, false, "RegSetValueExW failed: 5"},
      {"RegDeleteTreeW", true, true, "RegDeleteTreeW failed: 5"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(flush_log_);
    bool written = c.initial;
    p::faults::inject(c.call, 5);
    auto r = c.removing ? remove_rule(written) : set_rule(written, with_dns({IpAddr::v4(10, 64, 0, 1)}));
    ASSERT_FALSE(r) << c.call;
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(written, c.initial) << c.call;
    EXPECT_EQ(flushes(), 0) << c.call;
  }
  // The key was created before the value failed, with nothing in it; a failed create left nothing.
  EXPECT_FALSE(value("Version"));
}

TEST_F(NrptRule, AFailingFlushIsOnlyAWarning) {
  write_ipconfig("exit 3\n");
  bool written = false;
  ASSERT_TRUE(set_rule(written, with_dns({IpAddr::v4(10, 64, 0, 1)})));
  auto warn = sink_->find("flushing the DNS cache failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("status"), "3");
  EXPECT_EQ(warn[0].target, "teskal_service::win::nrpt");

  std::filesystem::remove(dir_ / "win" / "System32" / "ipconfig.exe");
  ASSERT_TRUE(remove_rule(written));
  warn = sink_->find("flushing the DNS cache failed");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_NE(warn[1].field("e"), nullptr);
}

}  // namespace
}  // namespace teskal::service::win::nrpt
