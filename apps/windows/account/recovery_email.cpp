/*
 * Implements the recovery e-mail commands and the recovery of an account number from an address
 * over the account service's JSON API. Binding, confirming and removing go through
 * account_request, which authorises with the stored account number and ignores the answer body.
 * recover_start and recover_finish send no authorisation, because no account is known yet.
 * Addresses and codes are validated before any credential read or request. recover_finish checks
 * the returned number like typed input, then logs in with it and carries any login failure inside
 * its result.
 */
#include "apps/windows/account/recovery_email.hpp"

#include <array>

#include "apps/windows/account/account_session.hpp"

namespace teskal::ui::account {
namespace {

// The locale is added only when the context has a matcher and the matcher returns a value; a given
// locale with no matcher yields {"email": ...} alone. The body is a SecretString because it
// carries the address.
SecretString address_body(const AccountContext& ctx, std::string_view email,
                          const std::optional<std::string>& locale) {
  json::Writer w;
  w.begin_object().member("email", email);
  if (locale && ctx.match_supported_locale) {
    if (auto l = ctx.match_supported_locale(*locale)) w.member("locale", *l);
  }
  w.end_object();
  return SecretString(std::move(w).str());
}

Result<bool, json::Error> decode_bound(json::Value v) {
  // "bound" is required; a missing member or a non-boolean fails the decode.
  static constexpr std::array<json::FieldSpec, 1> kFields{{{"bound", true}}};
  auto r = json::Record::open(v, "struct RecoveryEmailStatus", kFields);
  if (!r) return err(std::move(r).error());
  return json::read_bool(*r->get(0));
}

Result<SecretString, json::Error> decode_finish(json::Value v) {
  // Only the number is kept; a present, non-null entitlement_expiry must still fit an unsigned
  // 64-bit number or the answer is refused.
  static constexpr std::array<json::FieldSpec, 2> kFields{{{"account_number", true}, {"entitlement_expiry", false}}};
  auto r = json::Record::open(v, "struct FinishRecoveryResponse", kFields);
  if (!r) return err(std::move(r).error());
  auto number = json::read_string(*r->get(0));
  if (!number) return err(std::move(number).error());
  if (auto e = r->get(1); e && !e->is_null()) {
    if (auto n = json::read_uint(*e, UINT64_MAX, "u64"); !n) return err(std::move(n).error());
  }
  return SecretString(*number);
}

// A request with the stored account number as authorisation; any 2xx body is ignored.
CodeResult<void> account_request(const AccountContext& ctx, HttpMethod method, std::string_view path,
                                 std::optional<SecretString> body) {
  // A failed store read returns its code before any request is made.
  auto number = ctx.credentials->account_number();
  if (!number) return err(std::move(number).error());
  auto r = api_request(ctx.http, ApiRequest{method, path, &*number, std::move(body)});
  // Any request failure is passed on as is; on success the answer body is never read.
  if (!r) return err(std::move(r).error());
  return ok_v;
}

}  // namespace

std::string recovery_email_status_json(const RecoveryEmailStatus& status) {
  json::Writer w;
  // Both members are always written as booleans, for example {"available":true,"bound":false}.
  w.begin_object().member("available", status.available).member("bound", status.bound).end_object();
  return std::move(w).str();
}

std::string recover_finish_json(const RecoverFinishResult& result) {
  // The members after the number hold nothing secret; written first, they tell how much room the answer needs,
  // so the text holding the number is never moved (a moved string leaves its old copy unwiped).
  std::string account = "null";
  // Without an account state the literal null is inserted raw in place of an object.
  if (result.account) {
    json::Writer a;
    write_account_state(a, *result.account);
    account = std::move(a).str();
  }
  const std::size_t error_size = result.login_error ? result.login_error->size() : 0;
  // Every byte of a text escaped as \uXXXX at worst, and the member names and punctuation.
  json::Writer w;
  w.reserve(64 + 6 * (result.account_number.size() + error_size) + account.size());
  // The account text is already JSON, so it is inserted raw and not quoted again.
  w.begin_object().member("account_number", result.account_number.expose()).key("account").raw(account);
  w.key("login_error");
  if (result.login_error) {
    w.value(*result.login_error);
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).str();
}

CodeResult<RecoveryEmailStatus> recovery_email_status(const AccountContext& ctx) {
  auto number = ctx.credentials->account_number();
  if (!number) return err(std::move(number).error());
  // The raw response is examined here, rather than through api_request, so that a 503 can be
  // reported as a status instead of as a failure.
  auto r = api_send(ctx.http, ApiRequest{HttpMethod::Get, "/v1/account/email", &*number});
  if (!r) return err(std::move(r).error());
  // A truncated body is network_error before the status is looked at, even when the status is 503.
  if (!r->body_complete) return err(std::string(kNetworkError));
  // A 503 becomes available=false, bound=false and counts as success.
  if (r->status == 503) return RecoveryEmailStatus{false, false};
  // Any other non-2xx status is turned into an error code parsed from the answer body.
  if (!r->is_success()) return err(parse_api_error(r->status, r->body()));
  auto bound = read_json(*r, decode_bound);
  if (!bound) return err(std::move(bound).error());
  return RecoveryEmailStatus{true, *bound};
}

CodeResult<void> recovery_email_start(const AccountContext& ctx, std::string_view email,
                                      const std::optional<std::string>& locale) {
  auto address = validate_email(email);
  if (!address) return err(std::move(address).error());
  return account_request(ctx, HttpMethod::Post, "/v1/account/email", address_body(ctx, *address, locale));
}

CodeResult<void> recovery_email_confirm(const AccountContext& ctx, std::string_view code) {
  // The normalised digits are sent, not the typed text; "123 456" is sent as "123456".
  auto digits = validate_code(code);
  if (!digits) return err(std::move(digits).error());
  json::Writer w;
  w.begin_object().member("code", digits->expose()).end_object();
  return account_request(ctx, HttpMethod::Post, "/v1/account/email/confirm", SecretString(std::move(w).str()));
}

CodeResult<void> recovery_email_remove(const AccountContext& ctx) {
  // Removal sends no body at all.
  return account_request(ctx, HttpMethod::Delete, "/v1/account/email", std::nullopt);
}

CodeResult<void> recover_start(const AccountContext& ctx, std::string_view email,
                               const std::optional<std::string>& locale) {
  auto address = validate_email(email);
  if (!address) return err(std::move(address).error());
  // A null authorisation means no account number goes out with this request.
  auto r = api_request(ctx.http,
                       ApiRequest{HttpMethod::Post, "/v1/recover/email", nullptr, address_body(ctx, *address, locale)});
  if (!r) return err(std::move(r).error());
  return ok_v;
}

CodeResult<RecoverFinishResult> recover_finish(const AccountContext& ctx, std::string_view email,
                                               std::string_view code) {
  // The address is checked before the code, so input where both are bad reports the address error.
  auto address = validate_email(email);
  if (!address) return err(std::move(address).error());
  auto digits = validate_code(code);
  if (!digits) return err(std::move(digits).error());
  json::Writer w;
  w.begin_object().member("email", *address).member("code", digits->expose()).end_object();
  auto r = api_request(ctx.http,
                       ApiRequest{HttpMethod::Post, "/v1/recover/email/finish", nullptr, SecretString(std::move(w).str())});
  if (!r) return err(std::move(r).error());
  // A truncated body fails as network_error before any JSON is read.
  if (!r->body_complete) return err(std::string(kNetworkError));
  auto returned = read_json(*r, decode_finish);
  if (!returned) return err(std::move(returned).error());
  // The returned number must pass the same 16-digit rule as typed input: spaces and dashes are
  // dropped, and 15 digits would be invalid_account_number.
  auto number = validate_account_number(returned->expose());
  if (!number) return err(std::move(number).error());

  // The number is cloned because the original is used again by finish_login below.
  RecoverFinishResult out{number->clone(), std::nullopt, std::nullopt};
  // A failed login still returns success with the number, so the recovered number reaches the user
  // even when this device's login fails.
  auto state = finish_login(ctx, number->expose());
  if (state) {
    out.account = std::move(*state);
  } else {
    out.login_error = std::move(state).error();
  }
  return out;
}

}  // namespace teskal::ui::account
