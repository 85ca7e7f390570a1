/*
 * Builds the account context and registers the account commands' bodies in the app's
 * blocking_commands map. Each registered entry holds a shared reference to the context and takes
 * the arguments the dispatcher read. It calls one account flow and turns the CodeResult into a
 * CallOutcome. A failure becomes a rejection carrying the flow's code; a success is written as
 * JSON by a writer function, or as "null" for flows that return nothing. Arguments are read by
 * position, in the order of each command's parameter table in commands.cpp.
 */
#include "apps/windows/commands/account_commands.hpp"

#include "apps/windows/account/account_session.hpp"
#include "apps/windows/account/account_sync.hpp"
#include "apps/windows/account/credential_store.hpp"
#include "apps/windows/account/payment_pages.hpp"
#include "apps/windows/account/recovery_email.hpp"
#include "apps/windows/account/subscription_status.hpp"
#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/service_client/rpc_call.hpp"
#include "common/json.hpp"

namespace teskal::ui::desktop {

namespace {

using account::CodeResult;
using shell::CallOutcome;
using Args = std::vector<ArgValue>;

template <class T, class Write>
CallOutcome outcome(CodeResult<T> r, Write write) {
  // The error is moved out, so the rejection carries the flow's own code unchanged.
  if (!r) return CallOutcome::rejected(std::move(r).error());
  return CallOutcome::resolved(write(*r));
}

CallOutcome done(CodeResult<void> r) {
  if (!r) return CallOutcome::rejected(std::move(r).error());
  return CallOutcome::resolved("null");
}

// A secret the page asked to see, as a JSON string, written once into room made for it (the answer wipes it
// when released).
std::string secret_json(const SecretString& s) {
  std::string out;
  out.reserve(2 + 6 * s.size());  // every byte escaped as \uXXXX at worst
  json::append_escaped(out, s.expose());
  return out;
}

account::Plan plan_of(const std::string& name) {
  // Any name other than weekly or monthly gives Yearly. read_args has already limited Plan
  // arguments to kPlanNames, so only "yearly" reaches the fallback.
  if (name == "weekly") return account::Plan::Weekly;
  if (name == "monthly") return account::Plan::Monthly;
  return account::Plan::Yearly;
}

}  // namespace

std::shared_ptr<const account::AccountContext> make_account_context(DesktopApp& app, account::HttpOptions http,
                                                                    std::string_view app_identifier) {
  auto ctx = std::make_shared<account::AccountContext>();
  ctx->http = std::move(http);
  ctx->credentials =
      std::make_shared<account::CredentialStore>(account::secret_service_vault(), std::string(app_identifier));
  ctx->rpc = app.rpc;
  ctx->region = [] { return detect_region(); };
  // Captures app by reference, so app must outlive the context and every command that uses it.
  ctx->open_url = [&app](const std::string& url) { return app.shell.open_url(url).ok(); };
  ctx->normalize_locale = [](std::string_view tag) -> std::optional<std::string> {
    // Copies the native locale result into an owned string, so the context does not point into
    // storage it does not own.
    if (auto l = normalize_locale(tag)) return std::string(*l);
    return std::nullopt;
  };
  ctx->match_supported_locale = [](std::string_view value) -> std::optional<std::string> {
    if (auto l = match_supported_locale(value)) return std::string(*l);
    return std::nullopt;
  };
  return ctx;
}

void add_account_commands(DesktopApp& app, std::shared_ptr<const account::AccountContext> context) {
  auto& c = app.blocking_commands;
  auto add = [&](std::string name, std::function<CallOutcome(const account::AccountContext&, const Args&)> body) {
    // Each map entry copies the shared context pointer, so the context lives as long as any
    // registered command.
    c[std::move(name)] = [context, body = std::move(body)](const Args& args) { return body(*context, args); };
  };
  add("sync", [](const auto& ctx, const Args&) { return outcome(account::sync(ctx), account::sync_result_json); });
  add("account_state", [](const auto& ctx, const Args&) {
    return outcome(account::account_state(ctx), account::account_state_json);
  });
  add("create_account", [](const auto& ctx, const Args&) { return outcome(account::create_account(ctx), secret_json); });
  add("login", [](const auto& ctx, const Args& a) {
    // Dereferencing is sound because read_args rejects a call whose required Text key is missing.
    return outcome(account::login(ctx, *a[0].text), account::account_state_json);
  });
  add("logout", [](const auto& ctx, const Args&) { return outcome(account::logout(ctx), account::account_state_json); });
  add("reveal_account_number", [](const auto& ctx, const Args&) {
    return outcome(account::reveal_account_number(ctx), secret_json);
  });
  add("recovery_email_status", [](const auto& ctx, const Args&) {
    return outcome(account::recovery_email_status(ctx), account::recovery_email_status_json);
  });
  add("recovery_email_start", [](const auto& ctx, const Args& a) {
    // The second argument is the OptionalText locale; it is passed on as an optional and may be
    // empty.
    return done(account::recovery_email_start(ctx, *a[0].text, a[1].text));
  });
  add("recovery_email_confirm", [](const auto& ctx, const Args& a) {
    return done(account::recovery_email_confirm(ctx, *a[0].text));
  });
  add("recovery_email_remove", [](const auto& ctx, const Args&) { return done(account::recovery_email_remove(ctx)); });
  add("recover_start", [](const auto& ctx, const Args& a) {
    return done(account::recover_start(ctx, *a[0].text, a[1].text));
  });
  add("recover_finish", [](const auto& ctx, const Args& a) {
    return outcome(account::recover_finish(ctx, *a[0].text, *a[1].text), account::recover_finish_json);
  });
  add("subscription", [](const auto& ctx, const Args&) {
    return outcome(account::subscription(ctx), account::subscription_view_json);
  });
  add("open_checkout", [](const auto& ctx, const Args& a) {
    // Arguments follow the checkout table: plan first, then locale.
    return done(account::open_checkout(ctx, plan_of(*a[0].text), *a[1].text));
  });
  add("open_portal", [](const auto& ctx, const Args& a) {
    return done(account::open_portal(ctx, *a[0].text, a[1].text));
  });
}

}  // namespace teskal::ui::desktop
