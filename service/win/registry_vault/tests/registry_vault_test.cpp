/*
 * Exercises RegistryVault against the platform layer's registry and DPAPI calls, rooted in a fresh
 * directory per test so each test starts with no vault key. Helpers open the vault key directly to
 * read its DACL, read or overwrite the stored value, and seal arbitrary bytes the way another
 * writer would, so tests can plant bad values and check that they survive a refused get. Fault
 * injection by call name drives the failure paths. The last test runs WgIdentity over the vault
 * through restarts, rotation and a damaged value, then checks that the log holds no form of either
 * private key.
 */
#include "service/win/registry_vault/registry_vault.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "platform/base/platform.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/registry/registry.hpp"

namespace teskal::service::identity {
namespace {

namespace win = teskal::platform;

// Builds a key whose bytes count up from fill (fill 1 gives 1, 2, 3, ...), so keys from different
// fills differ in every byte and compare unequal.
WgKey key_of(std::uint8_t fill) {
  WgKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// Compares the first 32 bytes of each key, the same length the tests use when searching a raw blob
// for key bytes.
bool same(const WgKey& a, const WgKey& b) { return std::equal(a.data(), a.data() + 32, b.data()); }

class RegistryVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name in the directory name keep parallel runs and separate tests from
    // sharing a registry root; it is wiped first in case an earlier run left it behind.
    root_ = std::filesystem::temp_directory_path() /
            ("vault-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    // Points the platform layer at this directory; TearDown resets it with an empty path before
    // deleting the directory.
    win::set_root_for_tests(root_);
    // A fault left injected by an earlier test would otherwise fail this test's first call.
    win::faults::clear();
  }
  void TearDown() override {
    win::faults::clear();
    win::set_root_for_tests({});
    std::filesystem::remove_all(root_);
  }

  static win::LSTATUS open(win::REGSAM access, win::HKEY* k) {
    // KEY_WOW64_64KEY is OR'd into every access, so all helpers look at the same 64-bit registry
    // view.
    return win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kVaultKeyPath, 0, access | win::KEY_WOW64_64KEY, k);
  }
  static std::string dacl() {
    win::HKEY k = nullptr;
    // Returns marker texts instead of failing, so a missing or unreadable key shows up as a
    // mismatch against kSystemOnly.
    if (open(win::READ_CONTROL, &k) != 0) return "no key";
    win::SecurityDescriptor sd;
    auto rc = win::RegGetKeySecurity(k, win::DACL_SECURITY_INFORMATION, &sd);
    win::RegCloseKey(k);
    return rc == 0 ? win::to_sddl(sd, win::DACL_SECURITY_INFORMATION) : "unreadable";
  }
  static void set_value(win::DWORD type, const std::vector<std::uint8_t>& bytes) {
    win::HKEY k = nullptr;
    // ASSERT inside a void helper returns only from the helper; the calling test goes on, so a
    // failed open also shows up as later mismatches.
    ASSERT_EQ(open(win::KEY_SET_VALUE, &k), 0);
    EXPECT_EQ(win::RegSetValueExW(k, kVaultValueName, 0, type, bytes.data(), static_cast<win::DWORD>(bytes.size())), 0);
    win::RegCloseKey(k);
  }
  static std::pair<win::DWORD, std::vector<std::uint8_t>> value() {
    win::HKEY k = nullptr;
    EXPECT_EQ(open(win::KEY_QUERY_VALUE, &k), 0);
    win::DWORD type = 0, size = 0;
    // The first query passes a null buffer to learn the type and byte size; the second fills a
    // buffer of exactly that size.
    EXPECT_EQ(win::RegQueryValueExW(k, kVaultValueName, nullptr, &type, nullptr, &size), 0);
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(win::RegQueryValueExW(k, kVaultValueName, nullptr, &type, out.data(), &size), 0);
    win::RegCloseKey(k);
    return {type, out};
  }
  // A blob of `n` plain bytes sealed with `entropy`, as another program might have written it.
  static std::vector<std::uint8_t> sealed(std::size_t n, std::string_view entropy = kVaultEntropy) {
    // The plaintext is n copies of 0x42, so callers choose only the length and the entropy; any n
    // other than 32 yields a validly sealed blob of the wrong key size.
    std::vector<std::uint8_t> plain(n, 0x42), blob;
    win::DATA_BLOB in{static_cast<win::DWORD>(n), plain.data()};
    win::DATA_BLOB ent{static_cast<win::DWORD>(entropy.size()), reinterpret_cast<const std::uint8_t*>(entropy.data())};
    EXPECT_EQ(win::CryptProtectData(&in, nullptr, &ent, nullptr, nullptr, win::CRYPTPROTECT_LOCAL_MACHINE, &blob), 0u);
    return blob;
  }

  std::filesystem::path root_;
};

// Same descriptor text as kVaultKeySddl, written out so the tests pin the exact DACL expected
// after each vault call.
constexpr const char* kSystemOnly = "D:P(A;;KA;;;SY)";

// A get with no key yet creates the key with the LocalSystem-only DACL and reports success with an
// empty optional rather than an error.
TEST_F(RegistryVaultTest, FirstGetMakesTheKeyForLocalSystemOnly) {
  RegistryVault vault;
  auto got = vault.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  EXPECT_EQ(dacl(), kSystemOnly);
  // Both an administrator token and an ordinary user are refused even query access, so the DACL
  // grants nothing beyond LocalSystem.
  for (auto token : {win::Token::administrator(), win::Token::user_account(1000)}) {
    win::ScopedImpersonation as(token);
    win::HKEY k = nullptr;
    EXPECT_EQ(open(win::KEY_QUERY_VALUE, &k), static_cast<win::LSTATUS>(win::ERROR_ACCESS_DENIED));
  }
}

TEST_F(RegistryVaultTest, StoredKeyIsReadBackByAnotherVault) {
  // Separate vault instances for put and get show that the key comes back only through the
  // registry value, not through state held in the object.
  ASSERT_TRUE(RegistryVault().put(key_of(1)));
  auto [type, blob] = value();
  EXPECT_EQ(type, win::REG_BINARY);
  EXPECT_LE(blob.size(), kMaxVaultBlob);
  auto k = key_of(1);
  // The raw key bytes must not appear anywhere in the stored value, which shows the key was sealed
  // and not written as is.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), k.data(), k.data() + 32), blob.end());  // sealed, not plain

  auto got = RegistryVault().get();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(same(**got, key_of(1)));

  // A second put overwrites the value, and the next get returns the new key, not the first one.
  ASSERT_TRUE(RegistryVault().put(key_of(2)));
  got = RegistryVault().get();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(same(**got, key_of(2)));
}

TEST_F(RegistryVaultTest, WidenedDaclIsRestrictedAgain) {
  // Get and put each run after the DACL has been widened; each must succeed and leave the
  // protected LocalSystem-only DACL back in place.
  const std::function<bool()> ops[] = {[] { return RegistryVault().get().ok(); },
                                       [] { return RegistryVault().put(key_of(3)).ok(); }};
  ASSERT_TRUE(RegistryVault().get());
  for (const auto& op : ops) {
    win::HKEY k = nullptr;
    ASSERT_EQ(open(win::WRITE_DAC, &k), 0);
    // The widened DACL is unprotected (no P) and adds key read for built-in users and full access
    // for administrators, so the following assert confirms it differs from kSystemOnly.
    auto wide = *win::from_sddl("D:(A;;KA;;;SY)(A;;KR;;;BU)(A;;KA;;;BA)");
    ASSERT_EQ(win::RegSetKeySecurity(k, win::DACL_SECURITY_INFORMATION, &wide), 0);
    win::RegCloseKey(k);
    ASSERT_NE(dacl(), kSystemOnly);
    EXPECT_TRUE(op());
    EXPECT_EQ(dacl(), kSystemOnly);
  }
}

TEST_F(RegistryVaultTest, BadStoredValuesAreRefusedAndKept) {
  // The first get creates the key so that set_value can open it.
  ASSERT_TRUE(RegistryVault().get());
  auto tampered = sealed(32);
  // Flipping one bit of the last byte keeps the length but breaks the seal.
  tampered.back() ^= 1;
  const struct {
    const char* what;
    win::DWORD type;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"text value", win::REG_SZ, {'a', 0, 0, 0}, "unexpected secret value"},
      {"4097 bytes", win::REG_BINARY, std::vector<std::uint8_t>(4097, 1), "unexpected secret value"},
      {"4096 bytes reach DPAPI", win::REG_BINARY, std::vector<std::uint8_t>(4096, 1), "CryptUnprotectData failed: 13"},
      {"empty", win::REG_BINARY, {}, "CryptUnprotectData failed: 13"},
      {"tampered blob", win::REG_BINARY, tampered, "CryptUnprotectData failed: 13"},
      {"other entropy", win::REG_BINARY, sealed(32, "another/label"), "CryptUnprotectData failed: 13"},
      {"31 bytes", win::REG_BINARY, sealed(31), "stored WireGuard key has the wrong size"},
      {"33 bytes", win::REG_BINARY, sealed(33), "stored WireGuard key has the wrong size"},
  };
  // Each case plants a value, expects get to fail with the given text, and then checks that the
  // value's type and bytes are unchanged, so a refused value is never deleted or rewritten. The
  // 4097 and 4096 cases pin the bound at kMaxVaultBlob: one byte over is refused before unsealing,
  // while exactly 4096 bytes is passed on to CryptUnprotectData.
  for (const auto& c : cases) {
    set_value(c.type, c.bytes);
    auto got = RegistryVault().get();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    EXPECT_EQ(value(), std::make_pair(c.type, c.bytes)) << c.what;
  }
}

TEST_F(RegistryVaultTest, FailedCallsNameTheCallAndKeepTheStoredKey) {
  ASSERT_TRUE(RegistryVault().put(key_of(5)));
  const struct {
    const char* call;
    std::uint32_t code;
    bool on_put;
    std::string error;
  } cases[] = {
      {"RegCreateKeyExW", win::ERROR_ACCESS_DENIED, false, "RegCreateKeyExW failed: 5"},
      {"RegCreateKeyExW", win::ERROR_ACCESS_DENIED, true, "RegCreateKeyExW failed: 5"},
      {"RegSetKeySecurity", win::ERROR_ACCESS_DENIED, false, "RegSetKeySecurity failed: 5"},
      {"RegQueryValueExW", 0x80070057u, false, "RegQueryValueExW failed: 2147942487"},
      {"CryptUnprotectData", win::ERROR_INVALID_DATA, false, "CryptUnprotectData failed: 13"},
      {"CryptProtectData", win::ERROR_NOT_ENOUGH_MEMORY, true, "CryptProtectData failed: 8"},
      {"RegSetValueExW", win::ERROR_REGISTRY_CORRUPT, true, "RegSetValueExW failed: 1015"},
  };
  // One fault is injected on the named call per case; the failing get or put must report that
  // call's name and code, and the next get must still return key_of(5), so no failure path erases
  // or replaces the stored key.
  for (const auto& c : cases) {
    win::faults::inject(c.call, c.code);
    // Put cases use key_of(9), so a put that went partly through would show up as a changed key in
    // the check below.
    std::string error = c.on_put ? RegistryVault().put(key_of(9)).error() : RegistryVault().get().error();
    EXPECT_EQ(error, c.error) << c.call;
    auto got = RegistryVault().get();
    ASSERT_TRUE(got && *got) << c.call;
    EXPECT_TRUE(same(**got, key_of(5))) << c.call;
  }
}

// The vault under the device identity, across restarts of the service.
TEST_F(RegistryVaultTest, DeviceKeyLivesThroughRestartsRotationAndTampering) {
  // All log output goes to a memory sink, so the final step can search everything that was logged.
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  // Each restart builds a new WgIdentity over a new RegistryVault, so any key it reports must have
  // come back from the registry.
  auto restart = [] { return std::make_unique<WgIdentity>(std::make_unique<RegistryVault>()); };
  const std::vector<IpNetwork> addresses = {*IpNetwork::parse("10.64.0.2/32")};

  auto id = restart();
  auto first = id->public_key();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(id->set_interface(addresses, {}));
  // The first private key is kept in text form so the log can be searched for it at the end.
  auto private_text = std::string(id->private_key()->expose());
  EXPECT_EQ(restart()->public_key()->wg_public_key, first->wg_public_key);

  auto rotated = id->rotate();
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->wg_public_key, first->wg_public_key);
  // Rotation reports the interface as no longer set, even though set_interface ran for the old
  // key.
  EXPECT_FALSE(rotated->interface_set);
  EXPECT_EQ(restart()->public_key()->wg_public_key, rotated->wg_public_key);

  // A damaged value blocks the key rather than making a new one; rotation heals it.
  auto [type, blob] = value();
  // Flipping the top bit of a middle byte damages the sealed blob without changing its size or
  // type.
  blob[blob.size() / 2] ^= 0x80;
  set_value(type, blob);
  id = restart();
  // The identity reports kWgKeyUnavailable for both key reads and interface setup instead of
  // generating a new key, and the damaged value stays in the registry as it was.
  EXPECT_EQ(id->public_key().error(), kWgKeyUnavailable);
  EXPECT_EQ(id->set_interface(addresses, {}).error(), kWgKeyUnavailable);
  EXPECT_EQ(value().second, blob);
  // rotate() is the path that replaces the damaged value; the next restart reads the new key back.
  auto healed = id->rotate();
  ASSERT_TRUE(healed);
  EXPECT_EQ(restart()->public_key()->wg_public_key, healed->wg_public_key);

  // What a host would log of these parts: their debug forms and the vault's error texts.
  ASSERT_TRUE(id->set_interface(addresses, {}));
  auto current_private = std::string(id->private_key()->expose());
  // Writes the damaged blob back, so the get inside the log call fails and its error text is
  // logged as well.
  set_value(type, blob);
  log::debug("teskal_service::identity", "vault", {{"vault", RegistryVault().debug()},
                                                  {"identity", id->debug()},
                                                  {"e", RegistryVault().get().error()}});
  auto dump = sink->dump();
  ASSERT_FALSE(dump.empty());
  // Each private key is searched for as base64 text, as hex and as raw bytes, so none of the three
  // forms may reach the log.
  for (const auto& secret : {private_text, current_private}) {
    auto raw = base64_decode(secret);
    ASSERT_TRUE(raw);
    EXPECT_EQ(dump.find(secret), std::string::npos);
    EXPECT_EQ(dump.find(hex_encode(*raw)), std::string::npos);
    EXPECT_EQ(dump.find(std::string(raw->begin(), raw->end())), std::string::npos);
  }
}

}  // namespace
}  // namespace teskal::service::identity
