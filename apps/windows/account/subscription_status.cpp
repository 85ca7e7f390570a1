/*
 * Fetches the account record and then the device list with the stored account number, and folds
 * both into one SubscriptionView. decode_account reads the account answer member by member,
 * checking the types and ranges even of the members it does not keep. The device count is added
 * only when every device record decodes, and the purchase flag comes from purchase_allowed with
 * the context's region. subscription_view_json writes the view back out with null for each empty
 * member.
 */
#include "apps/windows/account/subscription_status.hpp"

#include <array>

#include "apps/windows/account/device_records.hpp"

namespace teskal::ui::account {
namespace {

// read_enum returns an index into this table, and the provider string is copied from the table
// entry.
constexpr std::array<std::string_view, 4> kProviders = {"apple", "google", "stripe", "telegram"};
constexpr std::array<std::string_view, 3> kPlans = {"weekly", "monthly", "yearly"};
// Matched without regard to letter case by purchase_allowed.
constexpr std::array<std::string_view, 2> kNoPurchaseRegions = {"CN", "FR"};

using json::FieldSpec;

// An optional member: absent or null is none.
std::optional<json::Value> present(const json::Record& r, std::size_t i) {
  // An absent member and an explicit null are treated alike.
  auto v = r.get(i);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

// Leaves out untouched when the member is absent; otherwise the number must be at most max, so the
// narrowing cast is lossless when max matches T, as with UINT32_MAX for a u32.
template <class T>
Result<void, json::Error> read_optional_uint(const json::Record& r, std::size_t i, std::uint64_t max,
                                            std::string_view width, std::optional<T>& out) {
  auto v = present(r, i);
  if (!v) return ok_v;
  auto n = json::read_uint(*v, max, width);
  if (!n) return err(std::move(n).error());
  out = static_cast<T>(*n);
  return ok_v;
}

// The same rule for booleans: absent or null leaves out unchanged, and a non-boolean fails.
Result<void, json::Error> read_optional_bool(const json::Record& r, std::size_t i, std::optional<bool>& out) {
  auto v = present(r, i);
  if (!v) return ok_v;
  auto b = json::read_bool(*v);
  if (!b) return err(std::move(b).error());
  out = *b;
  return ok_v;
}

// The account answer, straight into the view's members.
Result<SubscriptionView, json::Error> decode_account(json::Value v) {
  // Only device_slots is required; the positions in this list are the indexes read below, so the
  // order must not change.
  static constexpr std::array<FieldSpec, 5> kAccount{{{"device_slots", true},
                                                      {"entitlement_expiry", false},
                                                      {"subscription", false},
                                                      {"stripe_trial_days", false},
                                                      {"external_subscriptions", false}}};
  // Inside a subscription, provider and expires_at are required and the other four are optional.
  static constexpr std::array<FieldSpec, 6> kSubscription{{{"provider", true},
                                                           {"expires_at", true},
                                                           {"auto_renew", false},
                                                           {"billing_issue", false},
                                                           {"plan", false},
                                                           {"switch_yearly", false}}};
  auto r = json::Record::open(v, "struct AccountResponse", kAccount);
  if (!r) return err(std::move(r).error());
  SubscriptionView view;
  // A device_slots value above UINT32_MAX is refused as an out-of-range u32.
  auto slots = json::read_uint(*r->get(0), UINT32_MAX, "u32");
  if (!slots) return err(std::move(slots).error());
  view.device_slots = static_cast<std::uint32_t>(*slots);
  if (auto e = read_optional_uint(*r, 1, UINT64_MAX, "u64", view.entitlement_expiry); !e)
    return err(std::move(e).error());
  // An absent or null subscription leaves provider, sub_expires_at, auto_renew and billing_issue
  // all as none.
  if (auto sub = present(*r, 2)) {
    auto s = json::Record::open(*sub, "struct SubscriptionStatus", kSubscription);
    if (!s) return err(std::move(s).error());
    auto provider = json::read_enum(*s->get(0), kProviders);
    if (!provider) return err(std::move(provider).error());
    view.provider = std::string(kProviders[*provider]);
    auto expires = json::read_uint(*s->get(1), UINT64_MAX, "u64");
    if (!expires) return err(std::move(expires).error());
    view.sub_expires_at = *expires;
    if (auto e = read_optional_bool(*s, 2, view.auto_renew); !e) return err(std::move(e).error());
    if (auto e = read_optional_bool(*s, 3, view.billing_issue); !e) return err(std::move(e).error());
    // The plan must be one of the three names when present, but it is not stored.
    if (auto plan = present(*s, 4)) {
      if (auto p = json::read_enum(*plan, kPlans); !p) return err(std::move(p).error());
    }
    std::optional<bool> switch_yearly;  // read for its type only
    if (auto e = read_optional_bool(*s, 5, switch_yearly); !e) return err(std::move(e).error());
  }
  if (auto e = read_optional_uint(*r, 3, UINT32_MAX, "u32", view.stripe_trial_days); !e)
    return err(std::move(e).error());
  // Missing is an empty list; null, or a name outside the providers, makes the answer unusable.
  if (auto ext = r->get(4)) {
    // Each element is discarded after its check; one unknown name such as "paypal" refuses the
    // whole answer.
    if (!ext->is_array()) return err(json::invalid_type(*ext, "a sequence"));
    for (auto [k, e] : *ext) {
      if (auto p = json::read_enum(e, kProviders); !p) return err(std::move(p).error());
    }
  }
  return view;
}

// Always writes the key, with the value or null, so every member appears in the output.
void optional_member(json::Writer& w, std::string_view key, const auto& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

}  // namespace

bool purchase_allowed(const std::optional<std::string>& region) {
  // No region known means buying is offered.
  if (!region) return true;
  for (auto blocked : kNoPurchaseRegions) {
    // Only a-z are upper-cased before comparing, so "fr" and "Cn" are blocked, while "fra" is
    // skipped on its length.
    if (region->size() != blocked.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      char c = (*region)[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = same && c == blocked[i];
    }
    if (same) return false;
  }
  return true;
}

std::string subscription_view_json(const SubscriptionView& view) {
  json::Writer w;
  // The members are written in a fixed order, with device_slots and purchase_available never null.
  w.begin_object();
  optional_member(w, "entitlement_expiry", view.entitlement_expiry);
  w.member("device_slots", view.device_slots);
  optional_member(w, "provider", view.provider);
  optional_member(w, "auto_renew", view.auto_renew);
  optional_member(w, "billing_issue", view.billing_issue);
  optional_member(w, "sub_expires_at", view.sub_expires_at);
  w.member("purchase_available", view.purchase_available);
  optional_member(w, "stripe_trial_days", view.stripe_trial_days);
  optional_member(w, "devices_used", view.devices_used);
  w.end_object();
  return std::move(w).str();
}

CodeResult<SubscriptionView> subscription(const AccountContext& ctx) {
  auto number = ctx.credentials->account_number();
  if (!number) return err(std::move(number).error());
  // Failures of the account request, or of its decoding, are the command's failures.
  auto r = api_request(ctx.http, ApiRequest{HttpMethod::Get, "/v1/account", &*number});
  if (!r) return err(std::move(r).error());
  auto view = read_json(*r, decode_account);
  if (!view) return err(std::move(view).error());

  // A failed device request is ignored and devices_used stays none.
  if (auto devices = api_request(ctx.http, ApiRequest{HttpMethod::Get, "/v1/devices", &*number})) {
    // A record that cannot be read leaves the count unknown.
    if (auto list = read_json(*devices, decode_device_list); list && list->unreadable == 0)
      view->devices_used = static_cast<std::uint32_t>(list->readable.size());
  }
  // Without a region callback, the region is none and buying is offered.
  view->purchase_available = purchase_allowed(ctx.region ? ctx.region() : std::nullopt);
  return view;
}

}  // namespace teskal::ui::account
