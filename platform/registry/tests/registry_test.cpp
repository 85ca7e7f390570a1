#include "platform/registry/registry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/platform.hpp"
#include "platform/security/wide.hpp"

namespace teskal::platform {
namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("teskal-reg-" + std::to_string(::getpid()) + "-" +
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

  // Creates (or opens) a key below HKLM; fails the test on error.
  HKEY create(const char16_t* path, DWORD options = REG_OPTION_NON_VOLATILE, const SecurityDescriptor* sd = nullptr,
              REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    SECURITY_ATTRIBUTES sa{sd, false};
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, options, access | KEY_WOW64_64KEY,
                              sd ? &sa : nullptr, &k, disposition),
              ERROR_SUCCESS);
    return k;
  }
  static LSTATUS open(const char16_t* path, REGSAM access, HKEY* out) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, out);
  }
  static void set_dword(HKEY k, const char16_t* name, std::uint32_t v) {
    std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, b, 4), ERROR_SUCCESS);
  }
  static bool exists(const char16_t* path) {
    HKEY k = nullptr;
    auto rc = open(path, KEY_QUERY_VALUE, &k);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return rc == ERROR_SUCCESS;
  }
  static SecurityDescriptor sddl(const char* s) { return *from_sddl(s); }

  std::filesystem::path dir_;
};

TEST_F(Registry, KeysAndValuesRoundTrip) {
  DWORD disp = 0;
  HKEY k = create(u"SOFTWARE\\Teskal\\Test", REG_OPTION_NON_VOLATILE, nullptr, KEY_ALL_ACCESS, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  set_dword(k, u"Version", 2);
  const std::uint8_t multi[] = {'.', 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetValueExW(k, u"Name", 0, REG_MULTI_SZ, multi, sizeof multi), ERROR_SUCCESS);
  RegCloseKey(k);

  // Names compare without regard to case; the first spelling is kept.
  HKEY again = create(u"software\\TESKAL\\test", REG_OPTION_NON_VOLATILE, nullptr, KEY_ALL_ACCESS, &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(again, u"NAME", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(size, sizeof multi);
  std::uint8_t small[2];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExW(again, u"Name", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof multi);
  std::uint8_t buf[16] = {};
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(again, u"Name", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + size), std::vector<std::uint8_t>(multi, multi + sizeof multi));
  EXPECT_EQ(RegQueryValueExW(again, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(again, u"version"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(again, u"Version", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(again);

  HKEY k2 = nullptr;
  EXPECT_EQ(open(u"SOFTWARE\\Nope", KEY_READ, &k2), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open(u"SOFTWARE\\\\Teskal", KEY_READ, &k2), ERROR_INVALID_PARAMETER);

  // The hive is private to root.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "registry" / "hklm.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, ValueWritesRequireTheRightAccess) {
  HKEY ro = create(u"SOFTWARE\\Teskal\\Ro", REG_OPTION_NON_VOLATILE, nullptr, KEY_QUERY_VALUE);
  std::uint8_t b[4] = {};
  EXPECT_EQ(RegSetValueExW(ro, u"x", 0, REG_DWORD, b, 4), ERROR_ACCESS_DENIED);
  RegCloseKey(ro);
  HKEY wo = create(u"SOFTWARE\\Teskal\\Ro", REG_OPTION_NON_VOLATILE, nullptr, KEY_SET_VALUE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(wo, u"x", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  RegCloseKey(wo);
}

TEST_F(Registry, VolatileKeysVanishAtReboot) {
  RegCloseKey(create(u"SYSTEM\\Cfg\\Parent"));
  HKEY v = create(u"SYSTEM\\Cfg\\Parent\\{rule}", REG_OPTION_VOLATILE);
  set_dword(v, u"Version", 2);
  RegCloseKey(v);
  // A volatile key cannot hold a non-volatile one.
  HKEY bad = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Cfg\\Parent\\{rule}\\Sub", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &bad, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  RegCloseKey(create(u"SYSTEM\\Cfg\\Parent\\{rule}\\Sub", REG_OPTION_VOLATILE));
  EXPECT_TRUE(exists(u"SYSTEM\\Cfg\\Parent\\{rule}\\Sub"));

  registry::simulate_reboot();
  EXPECT_TRUE(exists(u"SYSTEM\\Cfg\\Parent"));
  EXPECT_FALSE(exists(u"SYSTEM\\Cfg\\Parent\\{rule}"));
  EXPECT_FALSE(exists(u"SYSTEM\\Cfg\\Parent\\{rule}\\Sub"));
}

TEST_F(Registry, DeleteTreeRemovesExactlyTheSubtree) {
  for (auto p : {u"SYSTEM\\T\\a", u"SYSTEM\\T\\a\\b", u"SYSTEM\\T\\a\\b\\c", u"SYSTEM\\T\\a!x", u"SYSTEM\\T\\ab"})
    RegCloseKey(create(p));
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\T\\A"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(u"SYSTEM\\T\\a"));
  EXPECT_FALSE(exists(u"SYSTEM\\T\\a\\b\\c"));
  EXPECT_TRUE(exists(u"SYSTEM\\T\\a!x"));
  EXPECT_TRUE(exists(u"SYSTEM\\T\\ab"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\T\\a"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HandleOfADeletedKeyFails) {
  HKEY k = create(u"SYSTEM\\Gone");
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Gone"), ERROR_SUCCESS);
  RegCloseKey(create(u"SYSTEM\\Gone"));  // same name, another key
  std::uint8_t b[4] = {};
  EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, b, 4), ERROR_KEY_DELETED);
  RegCloseKey(k);
}

// The life of a LocalSystem-only key: users and administrators are kept out; an administrator can take it over
// and widen it, and the service's next RegSetKeySecurity restricts it again.
TEST_F(Registry, KeySecurityIsEnforced) {
  auto system_only = sddl("D:P(A;;KA;;;SY)");
  HKEY k = create(u"SOFTWARE\\TESKAL\\Service", REG_OPTION_NON_VOLATILE, &system_only,
                  KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC);
  set_dword(k, u"WgDeviceKey", 7);
  RegCloseKey(k);

  HKEY h = nullptr;
  {
    ScopedImpersonation as(Token::user_account(1000));
    EXPECT_EQ(open(u"SOFTWARE\\TESKAL\\Service", KEY_QUERY_VALUE, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TESKAL\\Service"), ERROR_ACCESS_DENIED);
    // The default DACL lets users read what they did not create, not write it.
    EXPECT_EQ(open(u"SOFTWARE\\TESKAL", KEY_READ, &h), ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_EQ(open(u"SOFTWARE\\TESKAL", KEY_SET_VALUE, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TESKAL\\Mine", 0, nullptr, 0, KEY_READ, nullptr, &h,
                              nullptr),
              ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(exists(u"SOFTWARE\\TESKAL\\Service"));
  {
    ScopedImpersonation as(Token::administrator());
    EXPECT_EQ(open(u"SOFTWARE\\TESKAL\\Service", KEY_QUERY_VALUE, &h), ERROR_ACCESS_DENIED);
    ASSERT_EQ(open(u"SOFTWARE\\TESKAL\\Service", WRITE_OWNER, &h), ERROR_SUCCESS);
    SecurityDescriptor owner;
    owner.owner = std::string(sid::kAdministrators);
    ASSERT_EQ(RegSetKeySecurity(h, OWNER_SECURITY_INFORMATION, &owner), ERROR_SUCCESS);
    RegCloseKey(h);
    ASSERT_EQ(open(u"SOFTWARE\\TESKAL\\Service", WRITE_DAC, &h), ERROR_SUCCESS);
    auto wide = sddl("D:(A;;KA;;;SY)(A;;KR;;;BU)");
    ASSERT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, &wide), ERROR_SUCCESS);
    RegCloseKey(h);
  }
  {
    ScopedImpersonation as(Token::user_account(1000));
    ASSERT_EQ(open(u"SOFTWARE\\TESKAL\\Service", KEY_QUERY_VALUE, &h), ERROR_SUCCESS);
    RegCloseKey(h);
  }
  ASSERT_EQ(open(u"SOFTWARE\\TESKAL\\Service", KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC | READ_CONTROL, &h),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &system_only),
            ERROR_SUCCESS);
  SecurityDescriptor now;
  ASSERT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, &now), ERROR_SUCCESS);
  EXPECT_EQ(to_sddl(now, DACL_SECURITY_INFORMATION), "D:P(A;;KA;;;SY)");
  RegCloseKey(h);
  {
    ScopedImpersonation as(Token::user_account(1000));
    EXPECT_EQ(open(u"SOFTWARE\\TESKAL\\Service", KEY_QUERY_VALUE, &h), ERROR_ACCESS_DENIED);
  }
}

TEST_F(Registry, CorruptHiveIsReportedAndKept) {
  RegCloseKey(create(u"SOFTWARE\\Keep"));
  auto file = dir_ / "registry" / "hklm.json";
  {
    std::ofstream f(file, std::ios::trunc);
    f << "{\"keys\":[{\"path\":";
  }
  HKEY k = nullptr;
  EXPECT_EQ(open(u"SOFTWARE\\Keep", KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_REGISTRY_CORRUPT);
  std::ifstream f(file);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "{\"keys\":[{\"path\":");
}

TEST_F(Registry, InjectedFaultsFailTheCallAndChangeNothing) {
  HKEY k = create(u"SOFTWARE\\F");
  faults::inject("RegSetValueExW", 1234);
  std::uint8_t b[4] = {};
  EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, b, 4), 1234);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, b, 4), ERROR_SUCCESS);  // only once
  faults::inject("RegCreateKeyExW", ERROR_ACCESS_DENIED);
  HKEY k2 = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\G", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k2, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(exists(u"SOFTWARE\\G"));
  RegCloseKey(k);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
  RegCloseKey(create(u"SOFTWARE\\C"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      HKEY k = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\C", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
      for (int i = 0; i < 20; ++i) {
        auto name = to_utf16("v" + std::to_string(t) + "-" + std::to_string(i));
        std::uint8_t b[4] = {std::uint8_t(i)};
        EXPECT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, b, 4), ERROR_SUCCESS);
      }
      RegCloseKey(k);
    });
  for (auto& th : threads) th.join();
  HKEY k = nullptr;
  ASSERT_EQ(open(u"SOFTWARE\\C", KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 20; ++i) {
      DWORD size = 0;
      auto name = to_utf16("v" + std::to_string(t) + "-" + std::to_string(i));
      EXPECT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    }
  RegCloseKey(k);
}

}  // namespace
}  // namespace teskal::platform
