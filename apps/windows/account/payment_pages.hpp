#pragma once
// `open_checkout` and `open_portal`: the account service creates a checkout or billing-portal page with the
// payment provider; the program opens it in the user's browser only when it lies on that provider's own
// checkout or billing host.

#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/account/account_context.hpp"

namespace teskal::ui::account {

inline constexpr std::string_view kCheckoutPrefix = "https://checkout.stripe.com/";
inline constexpr std::string_view kBillingPrefix = "https://billing.stripe.com/";

inline constexpr std::string_view kPurchaseUnavailableRegion = "purchase_unavailable_region";
inline constexpr std::string_view kCheckoutUnavailable = "checkout_unavailable";
inline constexpr std::string_view kPortalUnavailable = "portal_unavailable";
inline constexpr std::string_view kPortalFlowUnavailable = "portal_flow_unavailable";
inline constexpr std::string_view kBrowserUnavailable = "browser_unavailable";
inline constexpr std::string_view kBadRequest = "bad_request";

enum class Plan : std::uint8_t { Weekly = 0, Monthly = 1, Yearly = 2 };
enum class PortalFlow : std::uint8_t { Cancel = 0, UpdatePayment = 1 };

// An unchanged copy of `url` when it begins with `prefix` byte for byte, is longer than it, at most 4096
// bytes long and free of white space and control characters; else "bad_response".
CodeResult<std::string> validate_payment_url(std::string_view url, std::string_view prefix);

// A checkout page for `plan`, in the page language `locale` maps to; opened with the context's opener.
CodeResult<void> open_checkout(const AccountContext& ctx, Plan plan, std::string_view locale);
// A billing-portal page, aimed at `flow` when one is named ("cancel" or "update_payment"; any other text is
// "bad_request"). A flow the account service cannot offer is asked for once more without it.
CodeResult<void> open_portal(const AccountContext& ctx, std::string_view locale,
                             const std::optional<std::string>& flow);
// One portal request.
CodeResult<std::string> portal_session(const AccountContext& ctx, std::string_view locale,
                                       std::optional<PortalFlow> flow);

}  // namespace teskal::ui::account
