/*
 * Keeps one WireGuard key in a single registry value under HKEY_LOCAL_MACHINE, sealed with DPAPI
 * and the fixed kVaultEntropy. Both get and put open the key through open_key, which creates it
 * when absent and reapplies the LocalSystem-only DACL each time. get reports an absent value as an
 * empty optional rather than an error, and put seals the key before it touches the registry. Key
 * closes its handle when it goes out of scope.
 */
#include "service/win/registry_vault/registry_vault.hpp"

#include <vector>

#include "common/error.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/registry/registry.hpp"

namespace teskal::service::identity {
namespace {

namespace win = teskal::platform;

std::string call_failed(std::string_view call, std::uint32_t code) { return Error::call_failed(call, code).message; }

// get and put must pass the same entropy bytes, or values sealed by put will not unseal in get.
win::DATA_BLOB entropy_blob() {
  return {static_cast<win::DWORD>(kVaultEntropy.size()), reinterpret_cast<const std::uint8_t*>(kVaultEntropy.data())};
}

// Owns one registry handle and closes it on destruction; copying is deleted so the handle is
// closed only once.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) win::RegCloseKey(h);
  }
  win::HKEY h = nullptr;
};

// Creates or opens the vault key and brings its DACL back to LocalSystem only, also when someone widened it.
Result<void, std::string> open_key(Key& key) {
  win::SecurityDescriptor sd;
  if (auto rc = win::ConvertStringSecurityDescriptorToSecurityDescriptorW(kVaultKeySddl, win::SDDL_REVISION_1, &sd))
    return err(call_failed("ConvertStringSecurityDescriptorToSecurityDescriptorW", rc));
  win::SECURITY_ATTRIBUTES sa{&sd, false};
  auto rc = win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kVaultKeyPath, 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                 win::KEY_QUERY_VALUE | win::KEY_SET_VALUE | win::WRITE_DAC | win::KEY_WOW64_64KEY,
                                 &sa, &key.h, nullptr);
  if (rc != static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
    // Cleared so Key's destructor does not close a handle that was never opened.
    key.h = nullptr;
    return err(call_failed("RegCreateKeyExW", static_cast<std::uint32_t>(rc)));
  }
  // Runs on every open, so an existing key ends up with this DACL too, not only a newly created
  // one; the protected flag keeps inherited entries out.
  rc = win::RegSetKeySecurity(key.h, win::DACL_SECURITY_INFORMATION | win::PROTECTED_DACL_SECURITY_INFORMATION, &sd);
  if (rc != static_cast<win::LSTATUS>(win::ERROR_SUCCESS))
    return err(call_failed("RegSetKeySecurity", static_cast<std::uint32_t>(rc)));
  return ok_v;
}

}  // namespace

Result<std::optional<WgKey>, std::string> RegistryVault::get() {
  Key key;
  if (auto opened = open_key(key); !opened) return err(std::move(opened).error());

  win::DWORD type = 0, size = 0;
  // This first query passes a null buffer, so it fetches only the type and the size.
  auto rc = win::RegQueryValueExW(key.h, kVaultValueName, nullptr, &type, nullptr, &size);
  // A missing value means no key has been stored yet, which is not a failure.
  if (rc == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND)) return std::optional<WgKey>{};
  if (rc != static_cast<win::LSTATUS>(win::ERROR_SUCCESS))
    return err(call_failed("RegQueryValueExW", static_cast<std::uint32_t>(rc)));
  // The size is capped by kMaxVaultBlob before it is used to allocate the buffer.
  if (type != win::REG_BINARY || size > kMaxVaultBlob) return err(std::string("unexpected secret value"));

  std::vector<std::uint8_t> blob(size);
  win::DWORD got = size;
  rc = win::RegQueryValueExW(key.h, kVaultValueName, nullptr, &type, blob.data(), &got);
  if (rc != static_cast<win::LSTATUS>(win::ERROR_SUCCESS))
    return err(call_failed("RegQueryValueExW", static_cast<std::uint32_t>(rc)));
  // The type is checked again because the value can change between the two queries.
  if (type != win::REG_BINARY) return err(std::string("unexpected secret value"));
  // If the value shrank between queries, got is smaller than size; trimming keeps stale zero bytes
  // away from DPAPI.
  blob.resize(std::min<std::size_t>(got, blob.size()));

  win::DATA_BLOB in{static_cast<win::DWORD>(blob.size()), blob.data()};
  auto entropy = entropy_blob();
  SecretBytes plain;  // zeroed when released, whatever its size
  if (auto code = win::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, win::CRYPTPROTECT_UI_FORBIDDEN,
                                          &plain))
    return err(call_failed("CryptUnprotectData", code));
  // A key that is not exactly WgKey::size() bytes is rejected, never padded or truncated.
  if (plain.size() != WgKey::size()) return err(std::string("stored WireGuard key has the wrong size"));
  return std::optional<WgKey>(WgKey(std::span<const std::uint8_t, 32>(plain.data(), 32)));
}

Result<void, std::string> RegistryVault::put(const WgKey& wg_key) {
  // Sealed before the registry is touched, so a failure here leaves the stored value as it was.
  win::DATA_BLOB in{static_cast<win::DWORD>(WgKey::size()), wg_key.data()};
  auto entropy = entropy_blob();
  std::vector<std::uint8_t> blob;
  // CRYPTPROTECT_LOCAL_MACHINE ties the seal to the machine rather than to the account that runs
  // the service.
  if (auto code = win::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                                        win::CRYPTPROTECT_LOCAL_MACHINE | win::CRYPTPROTECT_UI_FORBIDDEN, &blob))
    return err(call_failed("CryptProtectData", code));

  Key key;
  if (auto opened = open_key(key); !opened) return err(std::move(opened).error());
  auto rc = win::RegSetValueExW(key.h, kVaultValueName, 0, win::REG_BINARY, blob.data(),
                                static_cast<win::DWORD>(blob.size()));
  if (rc != static_cast<win::LSTATUS>(win::ERROR_SUCCESS))
    return err(call_failed("RegSetValueExW", static_cast<std::uint32_t>(rc)));
  return ok_v;
}

}  // namespace teskal::service::identity
