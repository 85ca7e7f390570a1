#pragma once
// The device key's home across restarts: a machine-scope DPAPI blob in a registry value whose key only
// LocalSystem may open. Every call opens the key, does its work and closes it; the vault keeps no state.

#include <string>
#include <string_view>

#include "service/identity/wg_identity.hpp"

namespace teskal::service::identity {

inline constexpr char16_t kVaultKeyPath[] = u"SOFTWARE\\TESKAL\\Service";
inline constexpr char16_t kVaultValueName[] = u"WgDeviceKey";
// Protected DACL with one entry: full key access for LocalSystem.
inline constexpr char16_t kVaultKeySddl[] = u"D:P(A;;KA;;;SY)";
inline constexpr std::string_view kVaultEntropy = "mordav/kestro/xq-hub-sealers/v2";
inline constexpr std::size_t kMaxVaultBlob = 4096;

class RegistryVault final : public SecretVault {
 public:
  std::string debug() const override { return "RegistryVault"; }
  Result<std::optional<WgKey>, std::string> get() override;
  Result<void, std::string> put(const WgKey& key) override;
};

}  // namespace teskal::service::identity
