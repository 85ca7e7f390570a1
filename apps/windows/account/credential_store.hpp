#pragma once
// The account's secrets and the device's registration in the user's credential store: four entries named by
// the application identifier, each secret the entry's text in UTF-16 little-endian. Nothing is cached;
// every read sees the store's current content.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/account/api_client.hpp"
#include "apps/windows/account/device_records.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace teskal::ui::account {

inline constexpr std::string_view kKeyringUnavailable = "keyring_unavailable";
inline constexpr std::string_view kNotLoggedIn = "not_logged_in";
inline constexpr std::string_view kInternal = "internal";

// The desktop application's identifier (the same as in the application context).
inline constexpr std::string_view kAppIdentifier = "com.teskal.vpn";

enum class CredentialKind : std::uint8_t { AccountNumber = 0, DeviceCredential = 1, WgPrivateKey = 2, WgInterfaceEntry = 3 };

// `account_number`, `device_credential`, `wg_private_key`, `wg_interface`.
std::string_view credential_entry_name(CredentialKind kind);

// How one entry is found: service name, user name and target name of a generic credential.
struct CredentialName {
  std::string service;
  std::string user;
  std::string target;
};

// Where entries are kept. Errors are display texts; the store reduces them to "keyring_unavailable".
class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // The stored secret, or nothing when there is no such entry.
  virtual Result<std::optional<SecretBytes>, std::string> read(const CredentialName& name) = 0;
  virtual Result<void, std::string> write(const CredentialName& name, std::string_view comment,
                                          const SecretBytes& secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual Result<void, std::string> erase(const CredentialName& name) = 0;
};

// The user's Secret Service (libsecret), the system's store on this platform.
std::shared_ptr<CredentialVault> secret_service_vault();

class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<CredentialVault> vault,
                           std::string app_identifier = std::string(kAppIdentifier));

  CredentialName name_of(CredentialKind kind) const;

  // The entry's text; nothing when it does not exist; "keyring_unavailable" for any other failure (also a
  // stored secret that is not UTF-16 text).
  CodeResult<std::optional<SecretString>> credential_get(CredentialKind kind);
  // Creates or replaces the entry; any failure is "keyring_unavailable".
  CodeResult<void> credential_set(CredentialKind kind, std::string_view text);
  // Removes the entry; a missing entry and every failure are ignored.
  void credential_delete(CredentialKind kind);

  // The stored account number, "not_logged_in" or "keyring_unavailable".
  CodeResult<SecretString> account_number();
  CodeResult<void> store_wg(const StoredWg& stored);
  // The device credential first (a failure ends it), then the interface entry: written when the
  // registration carries one, else removed.
  CodeResult<void> save_registration(const Registration& registration);

 private:
  std::shared_ptr<CredentialVault> vault_;
  std::string app_;
};

// Text to UTF-16 little-endian without a terminating zero; nothing when the text is not UTF-8.
std::optional<SecretBytes> utf16le_from_text(std::string_view text);
// The reverse; nothing for an odd length or unpaired surrogates.
std::optional<SecretString> text_from_utf16le(std::span<const std::uint8_t> bytes);

}  // namespace teskal::ui::account
