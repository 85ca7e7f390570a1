#pragma once
// The account service's device records and the stored pairing of a WireGuard key with its interface. Each
// record is read from its object form (undeclared members ignored, a repeated member refused) or its array
// form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "protocol/rpc_model.hpp"

namespace teskal::ui::account {

// Tunnel addressing the account service assigned to a device key: the addresses exactly as it sent them,
// the DNS servers as addresses. The same record set_wg_interface carries.
using WgInterface = protocol::WgInterface;

// A public key and the interface assigned to it.
struct StoredWg {
  std::string wg_public_key;
  WgInterface wg_interface;
  friend bool operator==(const StoredWg&, const StoredWg&) = default;
};

struct RegisteredDevice {
  SecretString device_credential;
  std::optional<WgInterface> wg_interface;  // missing or null: none
};

// A successful registration and the public key it was made for.
struct Registration {
  RegisteredDevice device;
  std::string wg_public_key;
};

struct DeviceEntry {
  std::string wg_public_key;
  WgInterface wg_interface;
};

Result<WgInterface, json::Error> decode_wg_interface(json::Value v);
Result<StoredWg, json::Error> decode_stored_wg(json::Value v);
Result<RegisteredDevice, json::Error> decode_registered_device(json::Value v);
// ListDevicesResponse, read record by record: the entries that decode (a key and a non-null interface), in
// order, and how many could not be read. Only a body that is no such list at all fails.
struct DeviceList {
  std::vector<DeviceEntry> readable;
  std::size_t unreadable = 0;
};
Result<DeviceList, json::Error> decode_device_list(json::Value v);

void write_wg_interface(json::Writer& w, const WgInterface& iface);
// Compact JSON, members in the order wg_public_key, wg_interface.
std::string encode_stored_wg(const StoredWg& stored);
// A stored text that is not a StoredWg gives nothing.
std::optional<StoredWg> parse_stored_wg(std::string_view text);

}  // namespace teskal::ui::account
