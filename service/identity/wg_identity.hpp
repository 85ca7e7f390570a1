#pragma once
// The device's WireGuard key pair and the tunnel addressing assigned to its public key.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "core/model.hpp"

namespace teskal::service::identity {

using WgKey = SecretArray<32>;

// Where the private key survives restarts.
class SecretVault {
 public:
  virtual ~SecretVault() = default;
  virtual std::string debug() const = 0;
  // Nothing stored yet: an empty optional. An unreadable store: an error text.
  virtual Result<std::optional<WgKey>, std::string> get() = 0;
  virtual Result<void, std::string> put(const WgKey& key) = 0;
};

using protocol::WgKeyInfo;

inline constexpr std::string_view kWgKeyUnavailable = "wg_key_unavailable";

class WgIdentity {
 public:
  explicit WgIdentity(std::unique_ptr<SecretVault> vault) : vault_(std::move(vault)) {}

  // Each answers the code "wg_key_unavailable" when the key cannot be loaded or stored.
  Result<WgKeyInfo, std::string> public_key();
  Result<WgKeyInfo, std::string> rotate();
  Result<WgKeyInfo, std::string> set_interface(std::vector<IpNetwork> addresses, std::vector<IpAddr> dns);
  // The private key in standard base64, only while an interface is set.
  std::optional<SecretString> private_key();
  std::optional<core::WgInterface> interface();

  std::string debug() const;

 private:
  struct State {
    std::optional<WgKey> secret;
    std::optional<core::WgInterface> iface;
  };
  Result<const WgKey*, std::string> ensure_key(State& s);

  std::unique_ptr<SecretVault> vault_;
  mutable std::mutex mu_;
  State state_;
};

// X25519 public key of a private key (RFC 7748; clamping is part of the function).
std::array<std::uint8_t, 32> x25519_public(const WgKey& private_key);
// 32 bytes from the system's secure generator.
WgKey random_wg_key();

// Keeps the key in memory only (tests; a vault can be told to fail).
class MemoryVault final : public SecretVault {
 public:
  std::string debug() const override { return "MemoryVault"; }
  Result<std::optional<WgKey>, std::string> get() override;
  Result<void, std::string> put(const WgKey& key) override;

  std::optional<WgKey> stored;
  bool fail_get = false;
  bool fail_put = false;
  int gets = 0;
  int puts = 0;
};

}  // namespace teskal::service::identity
