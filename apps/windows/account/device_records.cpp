/*
 * Decodes the account service's JSON device records into typed values and encodes the stored
 * key-and-interface pairing back to JSON. Each decoder opens its record with Record::open against
 * a field list and reads members by their position in that list. Members marked false may be
 * absent, so their value is tested before use, while the others are dereferenced directly.
 * decode_stored_wg and decode_device_list reuse decode_wg_interface, and parse_stored_wg reads
 * what encode_stored_wg writes.
 */
#include "apps/windows/account/device_records.hpp"

#include <array>

#include "apps/windows/account/api_client.hpp"

namespace teskal::ui::account {
namespace {

using json::FieldSpec;
using json::Record;

// Fails at the first element that is not a string, and the strings already collected are dropped.
Result<std::vector<std::string>, json::Error> read_strings(json::Value v) {
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto [k, e] : v) {
    auto s = json::read_string(e);
    if (!s) return err(std::move(s).error());
    out.emplace_back(*s);
  }
  return out;
}

}  // namespace

Result<WgInterface, json::Error> decode_wg_interface(json::Value v) {
  static constexpr std::array<FieldSpec, 2> kFields{{{"addresses", true}, {"dns", true}}};
  auto r = Record::open(v, "struct WgInterface", kFields);
  if (!r) return err(std::move(r).error());
  WgInterface out;
  auto addresses = read_strings(*r->get(0));
  if (!addresses) return err(std::move(addresses).error());
  // Addresses are kept as the text received; their form is checked only later, by
  // wg_interface_acceptable.
  out.addresses = std::move(*addresses);
  auto dns = *r->get(1);
  if (!dns.is_array()) return err(json::invalid_type(dns, "a sequence"));
  for (auto [k, e] : dns) {
    auto s = json::read_string(e);
    if (!s) return err(std::move(s).error());
    // Each DNS entry must parse as an IP address, and the error is reported at that element.
    auto ip = IpAddr::parse(*s);
    if (!ip) return err(e.error("invalid IP address syntax"));
    out.dns.push_back(*ip);
  }
  return out;
}

Result<StoredWg, json::Error> decode_stored_wg(json::Value v) {
  static constexpr std::array<FieldSpec, 2> kFields{{{"wg_public_key", true}, {"wg_interface", true}}};
  auto r = Record::open(v, "struct StoredWg", kFields);
  if (!r) return err(std::move(r).error());
  auto key = json::read_string(*r->get(0));
  if (!key) return err(std::move(key).error());
  auto iface = decode_wg_interface(*r->get(1));
  if (!iface) return err(std::move(iface).error());
  return StoredWg{std::string(*key), std::move(*iface)};
}

Result<RegisteredDevice, json::Error> decode_registered_device(json::Value v) {
  static constexpr std::array<FieldSpec, 2> kFields{{{"device_credential", true}, {"wg_interface", false}}};
  auto r = Record::open(v, "struct RegisteredDevice", kFields);
  if (!r) return err(std::move(r).error());
  auto credential = json::read_string(*r->get(0));
  if (!credential) return err(std::move(credential).error());
  // It goes into the Authorization line of token requests.
  if (!fits_header(*credential)) return err(r->get(0)->error("a control character in device_credential"));
  RegisteredDevice out{SecretString(*credential), std::nullopt};
  // A missing member gives an empty get result, and null is accepted too; both leave wg_interface
  // empty instead of failing.
  if (auto iface = r->get(1); iface && !iface->is_null()) {
    auto decoded = decode_wg_interface(*iface);
    if (!decoded) return err(std::move(decoded).error());
    out.wg_interface = std::move(*decoded);
  }
  return out;
}

Result<DeviceList, json::Error> decode_device_list(json::Value v) {
  static constexpr std::array<FieldSpec, 1> kList{{{"devices", true}}};
  static constexpr std::array<FieldSpec, 2> kEntry{{{"wg_public_key", true}, {"wg_interface", true}}};
  auto r = Record::open(v, "struct ListDevicesResponse", kList);
  if (!r) return err(std::move(r).error());
  auto devices = *r->get(0);
  if (!devices.is_array()) return err(json::invalid_type(devices, "a sequence"));
  DeviceList out;
  for (auto [k, e] : devices) {
    // A record that cannot be read (null is not an interface) is counted and passed over: one other
    // device's record must not hide this device's.
    auto read = [&]() -> std::optional<DeviceEntry> {
      // Each step's error is dropped, so any failure just makes this entry unreadable.
      auto entry = Record::open(e, "struct DeviceEntry", kEntry);
      if (!entry) return std::nullopt;
      auto key = json::read_string(*entry->get(0));
      if (!key) return std::nullopt;
      // A null interface fails here because, unlike in RegisteredDevice, this member is decoded
      // unconditionally.
      auto iface = decode_wg_interface(*entry->get(1));
      if (!iface) return std::nullopt;
      return DeviceEntry{std::string(*key), std::move(*iface)};
    };
    if (auto d = read()) {
      out.readable.push_back(std::move(*d));
    } else {
      ++out.unreadable;
    }
  }
  return out;
}

void write_wg_interface(json::Writer& w, const WgInterface& iface) {
  w.begin_object().key("addresses").begin_array();
  for (const auto& a : iface.addresses) w.value(a);
  w.end_array().key("dns").begin_array();
  // DNS servers are written through to_string, the text form that decode_wg_interface parses back
  // with IpAddr::parse.
  for (const auto& d : iface.dns) w.value(d.to_string());
  w.end_array().end_object();
}

std::string encode_stored_wg(const StoredWg& stored) {
  json::Writer w;
  w.begin_object().member("wg_public_key", stored.wg_public_key).key("wg_interface");
  write_wg_interface(w, stored.wg_interface);
  w.end_object();
  return std::move(w).str();
}

std::optional<StoredWg> parse_stored_wg(std::string_view text) {
  auto doc = json::parse(text);
  // A JSON syntax error and a record that is no StoredWg both give nothing; the error detail is
  // not kept.
  if (!doc) return std::nullopt;
  auto stored = decode_stored_wg(doc->root());
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

}  // namespace teskal::ui::account
