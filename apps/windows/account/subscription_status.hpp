#pragma once
// `subscription`: one flat view of the logged-in account for the web front end (entitlement, device slots
// and use, the current subscription, the trial offer) and whether buying is offered in the user's region.

#include <cstdint>
#include <optional>
#include <string>

#include "apps/windows/account/account_context.hpp"

namespace teskal::ui::account {

struct SubscriptionView {
  std::optional<std::uint64_t> entitlement_expiry;
  std::uint32_t device_slots = 0;
  std::optional<std::string> provider;  // "apple", "google", "stripe" or "telegram"
  std::optional<bool> auto_renew;
  std::optional<bool> billing_issue;
  std::optional<std::uint64_t> sub_expires_at;
  bool purchase_available = true;
  std::optional<std::uint32_t> stripe_trial_days;
  std::optional<std::uint32_t> devices_used;  // none when the device list could not be had
  friend bool operator==(const SubscriptionView&, const SubscriptionView&) = default;
};

// The nine members in order, each always present.
std::string subscription_view_json(const SubscriptionView& view);

// Buying is not offered in "CN" and "FR" (any letter case); everywhere else, and with no region, it is.
bool purchase_allowed(const std::optional<std::string>& region);

// The command: the account answer (its failures are the command's), the device count (best effort) and the
// purchase rule for the region.
CodeResult<SubscriptionView> subscription(const AccountContext& ctx);

}  // namespace teskal::ui::account
