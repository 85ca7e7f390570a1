#pragma once
// The device's part in the account: registering the service's WireGuard public key with the account service
// (once more with the same or a new key when the key is already registered), deleting a device, and handing
// the interface the account service assigned to the service.

#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/account/account_context.hpp"
#include "apps/windows/account/device_records.hpp"

namespace teskal::ui::account {

inline constexpr std::string_view kBadWgInterface = "bad_wg_interface";
inline constexpr std::string_view kWgPublicKeyRegistered = "wg_public_key_registered";

// POST /v1/devices with the public key.
CodeResult<RegisteredDevice> post_device(const AccountContext& ctx, const SecretString& account_number,
                                         std::string_view public_key);
// DELETE /v1/devices/<id>: true when deleted, false when the account service answered 404.
CodeResult<bool> delete_device(const AccountContext& ctx, const SecretString& account_number,
                               std::string_view public_key);
// The service's key registered with the account service; after "wg_public_key_registered" one more post,
// with the same key when it was this account's (and is now deleted), else with a new key.
CodeResult<Registration> register_device(const AccountContext& ctx, const SecretString& account_number);
// Sets the service's interface for its current key: from `known` when it is that key's, else from the
// account service's device list (then also given back, to be stored); without this key among the list's
// readable records the service's interface is cleared. A body that is no device list is "bad_response" and
// leaves the service's interface as it was.
CodeResult<std::optional<StoredWg>> apply_device_interface(const AccountContext& ctx,
                                                           const SecretString& account_number,
                                                           const std::optional<StoredWg>& known);

// At most one address per family, each "address/prefix" with a prefix that fits it and not the unspecified
// address; at most four DNS servers, none unspecified.
bool wg_interface_acceptable(const WgInterface& iface);
// The account service's name of a device: its key's bytes in unpadded base64url; nothing when the key is
// not standard base64.
std::optional<std::string> device_id(std::string_view public_key);

}  // namespace teskal::ui::account
