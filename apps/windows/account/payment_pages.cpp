/*
 * Asks the account service, authorised with the stored account number, for a checkout or
 * billing-portal page, then checks the returned URL against a fixed host prefix before handing it
 * to the context's URL opener. open_checkout applies the region rule and turns away the weekly
 * plan before anything else; portal_session sends the optional locale and flow; open_portal maps
 * the flow text to PortalFlow and may retry once. Every answer passes through decode_page and then
 * validate_payment_url, so nothing unchecked is ever opened.
 */
#include "apps/windows/account/payment_pages.hpp"

#include <array>

#include "apps/windows/account/subscription_status.hpp"
#include "common/utf.hpp"

namespace teskal::ui::account {
namespace {

// Indexed by the Plan value, so the order must match the enum: Monthly (1) sends "monthly" and
// Yearly (2) sends "yearly".
constexpr std::array<std::string_view, 3> kPlanNames = {"weekly", "monthly", "yearly"};
// Indexed by PortalFlow and also used by open_portal to read the caller's text, so both directions
// depend on this order.
constexpr std::array<std::string_view, 2> kFlowNames = {"cancel", "update_payment"};
constexpr std::size_t kMaxUrl = 4096;

// With no normaliser, or one that returns none, the caller leaves the "locale" member out of the
// request body.
std::optional<std::string> page_locale(const AccountContext& ctx, std::string_view locale) {
  return ctx.normalize_locale ? ctx.normalize_locale(locale) : std::nullopt;
}

// {"url": text}; a checkout answer may add "trial_days", read for its type only.
Result<std::string, json::Error> decode_page(json::Value v, bool with_trial) {
  // Only "url" is required; a portal answer is opened with the first spec alone, so "trial_days"
  // is only looked at in a checkout answer.
  static constexpr std::array<json::FieldSpec, 2> kFields{{{"url", true}, {"trial_days", false}}};
  auto r = json::Record::open(v, with_trial ? "struct StripeCheckoutResponse" : "struct StripePortalResponse",
                              std::span(kFields).first(with_trial ? 2 : 1));
  if (!r) return err(std::move(r).error());
  auto url = json::read_string(*r->get(0));
  if (!url) return err(std::move(url).error());
  if (with_trial) {
    // An absent or null trial_days is accepted; any other value must be an unsigned number that
    // fits 32 bits, or the whole answer fails even though the number is discarded.
    if (auto t = r->get(1); t && !t->is_null()) {
      if (auto n = json::read_uint(*t, UINT32_MAX, "u32"); !n) return err(std::move(n).error());
    }
  }
  return std::string(*url);
}

CodeResult<void> open(const AccountContext& ctx, const std::string& url) {
  // A context without an opener and an opener that returns false both end as browser_unavailable.
  if (!ctx.open_url || !ctx.open_url(url)) return err(std::string(kBrowserUnavailable));
  return ok_v;
}

}  // namespace

CodeResult<std::string> validate_payment_url(std::string_view url, std::string_view prefix) {
  auto bad = [] { return err(std::string(kBadResponse)); };
  // A URL equal to the bare prefix is refused; with an n-byte prefix the URL must be n+1 to 4096
  // bytes long.
  if (!url.starts_with(prefix) || url.size() <= prefix.size() || url.size() > kMaxUrl) return bad();
  // Walks the URL one code point at a time, advancing by each decoded length; invalid UTF-8, C0
  // controls, DEL and C1 (0x7F–0x9F), and any white space such as an embedded newline all fail.
  for (std::size_t i = 0; i < url.size();) {
    auto d = utf::decode_utf8(url, i);
    if (!d.ok || d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F) || utf::is_white_space(d.cp)) return bad();
    i += d.len;
  }
  return std::string(url);
}

CodeResult<void> open_checkout(const AccountContext& ctx, Plan plan, std::string_view locale) {
  // The region comes first, so a blocked region gets purchase_unavailable_region even for the
  // weekly plan, before any credential read or request.
  if (!purchase_allowed(ctx.region ? ctx.region() : std::nullopt))
    return err(std::string(kPurchaseUnavailableRegion));
  // The weekly plan is refused locally, without contacting the account service.
  if (plan == Plan::Weekly) return err(std::string(kCheckoutUnavailable));
  auto number = ctx.credentials->account_number();
  if (!number) return err(std::move(number).error());

  json::Writer w;
  w.begin_object().member("plan", kPlanNames[static_cast<std::size_t>(plan)]);
  if (auto l = page_locale(ctx, locale)) w.member("locale", *l);
  w.end_object();
  auto r = api_request(ctx.http, ApiRequest{HttpMethod::Post, "/v1/checkout/stripe", &*number,
                                            SecretString(std::move(w).str())});
  if (!r) {
    // Two service codes both become checkout_unavailable; any other error code is passed through
    // unchanged.
    if (r.error() == "unavailable" || r.error() == "unknown_plan") return err(std::string(kCheckoutUnavailable));
    return err(std::move(r).error());
  }
  auto url = read_json(*r, [](json::Value v) { return decode_page(v, true); });
  if (!url) return err(std::move(url).error());
  // Only the checkout prefix is accepted here; a billing URL in a checkout answer is refused as
  // bad_response.
  auto checked = validate_payment_url(*url, kCheckoutPrefix);
  if (!checked) return err(std::move(checked).error());
  return open(ctx, *checked);
}

CodeResult<std::string> portal_session(const AccountContext& ctx, std::string_view locale,
                                       std::optional<PortalFlow> flow) {
  auto number = ctx.credentials->account_number();
  if (!number) return err(std::move(number).error());
  json::Writer w;
  w.begin_object();
  if (auto l = page_locale(ctx, locale)) w.member("locale", *l);
  if (flow) w.member("flow", kFlowNames[static_cast<std::size_t>(*flow)]);
  w.end_object();
  auto r = api_request(ctx.http, ApiRequest{HttpMethod::Post, "/v1/portal/stripe", &*number,
                                            SecretString(std::move(w).str())});
  if (!r) {
    if (r.error() == "unavailable") return err(std::string(kPortalUnavailable));
    return err(std::move(r).error());
  }
  auto url = read_json(*r, [](json::Value v) { return decode_page(v, false); });
  if (!url) return err(std::move(url).error());
  // The checked copy is returned rather than opened, so open_portal can decide whether to retry
  // first.
  return validate_payment_url(*url, kBillingPrefix);
}

CodeResult<void> open_portal(const AccountContext& ctx, std::string_view locale,
                             const std::optional<std::string>& flow) {
  std::optional<PortalFlow> wanted;
  if (flow) {
    // The comparison is exact: "Cancel" or "update-payment" is bad_request, and that is returned
    // before any network call.
    if (*flow == kFlowNames[0]) {
      wanted = PortalFlow::Cancel;
    } else if (*flow == kFlowNames[1]) {
      wanted = PortalFlow::UpdatePayment;
    } else {
      return err(std::string(kBadRequest));
    }
  }
  auto url = portal_session(ctx, locale, wanted);
  // The retry happens only when a flow was asked for and the error is exactly
  // portal_flow_unavailable; the second request carries no "flow", and its result, good or bad, is
  // final.
  if (!url && wanted && url.error() == kPortalFlowUnavailable) url = portal_session(ctx, locale, std::nullopt);
  if (!url) return err(std::move(url).error());
  return open(ctx, *url);
}

}  // namespace teskal::ui::account
