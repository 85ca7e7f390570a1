/*
 * Keeps the service's WireGuard key registered with the account service over HTTP and sets its
 * interface over RPC. register_device reads the current key and posts it. On
 * wg_public_key_registered it deletes the device and posts again, rotating the key first when the
 * delete found nothing. apply_device_interface takes the interface from a matching stored record
 * or from the device list, checks it with wg_interface_acceptable and only then sends it to the
 * service.
 */
#include "apps/windows/account/device_registration.hpp"

#include "apps/windows/account/input_checks.hpp"
#include "common/encoding.hpp"
#include "common/ip.hpp"

namespace teskal::ui::account {
namespace {

std::string json_key_body(std::string_view public_key) {
  json::Writer w;
  w.begin_object().member("wg_public_key", public_key).end_object();
  return std::move(w).str();
}

// A decimal prefix length with an optional leading "+", at most `max`.
bool prefix_ok(std::string_view text, unsigned max) {
  // Examples with max 32: "+24" gives 24 and passes, "33" fails the max, "" and "+" fail as empty,
  // and "0300" stops at 300.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return false;  // past any prefix, and past the byte it is read into
  }
  return v <= max;
}

}  // namespace

std::optional<std::string> device_id(std::string_view public_key) {
  auto bytes = base64_decode(public_key);
  if (!bytes) return std::nullopt;
  return base64url_encode(*bytes);
}

bool wg_interface_acceptable(const WgInterface& iface) {
  int v4 = 0, v6 = 0;
  for (const auto& a : iface.addresses) {
    auto slash = a.find('/');
    if (slash == std::string::npos) return false;
    auto ip = IpAddr::parse(std::string_view(a).substr(0, slash));
    if (!ip || ip->is_unspecified()) return false;
    if (!prefix_ok(std::string_view(a).substr(slash + 1), ip->is_v4() ? 32 : 128)) return false;
    (ip->is_v4() ? v4 : v6)++;
  }
  // An interface with no addresses and no DNS servers passes, which lets apply_device_interface
  // send an empty interface.
  if (v4 > 1 || v6 > 1 || iface.dns.size() > 4) return false;
  for (const auto& d : iface.dns)
    if (d.is_unspecified()) return false;
  return true;
}

CodeResult<RegisteredDevice> post_device(const AccountContext& ctx, const SecretString& account_number,
                                         std::string_view public_key) {
  auto r = api_request(ctx.http, ApiRequest{HttpMethod::Post, "/v1/devices", &account_number,
                                            SecretString(json_key_body(public_key))});
  if (!r) return err(std::move(r).error());
  return read_json(*r, decode_registered_device);
}

CodeResult<bool> delete_device(const AccountContext& ctx, const SecretString& account_number,
                               std::string_view public_key) {
  // Client and base address come first, as for every request; the key is checked before anything is sent.
  auto client = HttpClient::build(ctx.http);
  if (!client) return err(std::move(client).error());
  auto base = api_base_url(ctx.http);
  if (!base) return err(std::move(base).error());
  auto id = device_id(public_key);
  if (!id) return err(std::string(kBadKey));
  HttpRequest req;
  req.method = HttpMethod::Delete;
  req.url = *base + "/v1/devices/" + *id;
  req.bearer = account_number.clone();
  auto r = client->send(req);
  if (!r) return err(std::move(r).error());
  // Any success status means deleted, 404 means no such device on this account, and any other
  // status becomes an error from the response.
  if (r->is_success()) return true;
  if (r->status == 404) return false;
  return err(error_from_response(*r));
}

CodeResult<Registration> register_device(const AccountContext& ctx, const SecretString& account_number) {
  auto key = rpc_expect<protocol::WgKeyInfo>(ctx, protocol::NoParams<protocol::Method::WgPublicKey>{});
  if (!key) return err(std::move(key).error());
  std::string public_key = key->wg_public_key;
  auto first = post_device(ctx, account_number, public_key);
  if (first) return Registration{std::move(*first), public_key};
  // Only wg_public_key_registered leads to a retry; any other failure of the first post is
  // returned as it is.
  if (first.error() != kWgPublicKeyRegistered) return err(std::move(first).error());

  // The delete succeeds only when this key is this account's, and then the same key is posted
  // again.
  auto deleted = delete_device(ctx, account_number, public_key);
  if (!deleted) return err(std::move(deleted).error());
  if (!*deleted) {
    // Registered, but not to this account: this device needs a key of its own.
    auto rotated = rpc_expect<protocol::WgKeyInfo>(ctx, protocol::NoParams<protocol::Method::RotateWgKey>{});
    if (!rotated) return err(std::move(rotated).error());
    public_key = rotated->wg_public_key;
  }
  // No third attempt follows: a failure of this post is returned even when it is
  // wg_public_key_registered again.
  auto second = post_device(ctx, account_number, public_key);
  if (!second) return err(std::move(second).error());
  return Registration{std::move(*second), public_key};
}

CodeResult<std::optional<StoredWg>> apply_device_interface(const AccountContext& ctx,
                                                           const SecretString& account_number,
                                                           const std::optional<StoredWg>& known) {
  auto key = rpc_expect<protocol::WgKeyInfo>(ctx, protocol::NoParams<protocol::Method::WgPublicKey>{});
  if (!key) return err(std::move(key).error());
  const std::string& k = key->wg_public_key;

  WgInterface iface;
  std::optional<StoredWg> found;
  // A stored record for the current key is used without asking the account service, and found
  // stays empty, so there is nothing new to store.
  if (known && known->wg_public_key == k) {
    iface = known->wg_interface;
  } else {
    auto r = api_request(ctx.http, ApiRequest{HttpMethod::Get, "/v1/devices", &account_number});
    if (!r) return err(std::move(r).error());
    // A body that is no device list says nothing about this device: the service's interface stays. Within a
    // list, this device is looked for among the records that can be read.
    auto devices = read_json(*r, decode_device_list);
    if (!devices) return err(std::move(devices).error());
    // Without a readable record for this key, iface stays default-constructed and the service's
    // interface is cleared.
    for (auto& d : devices->readable) {
      if (d.wg_public_key == k) {
        found = StoredWg{k, d.wg_interface};
        iface = std::move(d.wg_interface);
        break;
      }
    }
  }
  // Checked before the RPC, so a rejected interface leaves the service's interface unchanged.
  if (!wg_interface_acceptable(iface)) return err(std::string(kBadWgInterface));
  auto set = rpc_expect<protocol::WgKeyInfo>(ctx, std::move(iface));
  if (!set) return err(std::move(set).error());
  return found;
}

}  // namespace teskal::ui::account
