// teskal_account_driver: the desktop program's account flows, one command per line, for end-to-end tests and
// the demo. It is a desktop-side program: the service admits it only from the desktop program's install
// folder with its signature, and it reaches the service through the desktop program's own pipe client.
//
// Each line of standard input is one command; each answer is one JSON line, {"ok": RESULT} or
// {"error": "CODE"}:
//   state | create | login NUMBER (the rest of the line, as typed) | logout | reveal | sync | sync-twice (two runs at once)
//   login-and-logout NUMBER (both at once; answers the account state after both)
//   recovery-status | recovery-start EMAIL [LOCALE] | recovery-confirm CODE | recovery-remove
//   recover-start EMAIL [LOCALE] | recover-finish EMAIL CODE
//   subscription | checkout weekly|monthly|yearly LOCALE | portal LOCALE [FLOW]
// The account service and its test authority come from TESKAL_E2E_ACCOUNT_URL and TESKAL_E2E_EXTRA_CA, the
// region from TESKAL_E2E_REGION; the credential store is the session's Secret Service (run it under
// tools/keyring/with_private_keyring.sh). Addresses handed to the opener are printed as {"opened": URL}.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/windows/account/account_session.hpp"
#include "apps/windows/account/account_sync.hpp"
#include "apps/windows/account/e2e_http_options.hpp"
#include "apps/windows/account/payment_pages.hpp"
#include "apps/windows/account/recovery_email.hpp"
#include "apps/windows/account/subscription_status.hpp"
#include "apps/windows/service_client/rpc_call.hpp"

using namespace teskal;
using namespace teskal::ui::account;

namespace {

std::string json_quoted(std::string_view s) {
  json::Writer w;
  w.value(s);
  return std::move(w).str();
}

template <class T, class Show>
std::string answer(const CodeResult<T>& r, Show&& show) {
  if (!r) return R"({"error":)" + json_quoted(r.error()) + "}";
  return R"({"ok":)" + show(*r) + "}";
}

std::string answer(const CodeResult<void>& r) {
  return r ? std::string(R"({"ok":null})") : R"({"error":)" + json_quoted(r.error()) + "}";
}

std::string state_json(const AccountState& s) { return account_state_json(s); }

}  // namespace

int main() {
  AccountContext ctx;
  ctx.http = e2e_http_options();
  ctx.credentials = std::make_shared<CredentialStore>(secret_service_vault());
  ctx.rpc = [](protocol::Call call) { return ui::service_client::rpc_call(std::move(call)); };
  ctx.region = []() -> std::optional<std::string> {
    if (const char* r = std::getenv("TESKAL_E2E_REGION")) return std::string(r);
    return std::nullopt;
  };
  ctx.open_url = [](const std::string& url) {
    std::printf("{\"opened\":%s}\n", json_quoted(url).c_str());
    return true;
  };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    std::vector<std::string> a;
    in >> cmd;
    for (std::string w; in >> w;) a.push_back(w);
    auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
    auto opt = [&](std::size_t i) { return i < a.size() ? std::optional<std::string>(a[i]) : std::nullopt; };
    std::string out;
    if (cmd == "state") {
      out = answer(account_state(ctx), state_json);
    } else if (cmd == "create") {
      out = answer(create_account(ctx), [](const SecretString& n) { return json_quoted(n.expose()); });
    } else if (cmd == "login") {
      // The number as typed, spaces included.
      auto rest = line.substr(std::min(line.size(), cmd.size() + 1));
      out = answer(login(ctx, rest), state_json);
    } else if (cmd == "logout") {
      out = answer(logout(ctx), state_json);
    } else if (cmd == "reveal") {
      out = answer(reveal_account_number(ctx), [](const SecretString& n) { return json_quoted(n.expose()); });
    } else if (cmd == "sync") {
      out = answer(sync(ctx), sync_result_json);
    } else if (cmd == "sync-twice") {
      CodeResult<SyncResult> r1 = err(std::string()), r2 = err(std::string());
      std::thread t1([&] { r1 = sync(ctx); });
      std::thread t2([&] { r2 = sync(ctx); });
      t1.join();
      t2.join();
      out = "[" + answer(r1, sync_result_json) + "," + answer(r2, sync_result_json) + "]";
    } else if (cmd == "login-and-logout") {
      std::thread t1([&] { (void)login(ctx, arg(0)); });
      std::thread t2([&] { (void)logout(ctx); });
      t1.join();
      t2.join();
      out = answer(account_state(ctx), state_json);
    } else if (cmd == "recovery-status") {
      out = answer(recovery_email_status(ctx), recovery_email_status_json);
    } else if (cmd == "recovery-start") {
      out = answer(recovery_email_start(ctx, arg(0), opt(1)));
    } else if (cmd == "recovery-confirm") {
      out = answer(recovery_email_confirm(ctx, arg(0)));
    } else if (cmd == "recovery-remove") {
      out = answer(recovery_email_remove(ctx));
    } else if (cmd == "recover-start") {
      out = answer(recover_start(ctx, arg(0), opt(1)));
    } else if (cmd == "recover-finish") {
      out = answer(recover_finish(ctx, arg(0), arg(1)), recover_finish_json);
    } else if (cmd == "subscription") {
      out = answer(subscription(ctx), subscription_view_json);
    } else if (cmd == "checkout") {
      Plan plan = arg(0) == "weekly" ? Plan::Weekly : arg(0) == "yearly" ? Plan::Yearly : Plan::Monthly;
      out = answer(open_checkout(ctx, plan, arg(1)));
    } else if (cmd == "portal") {
      out = answer(open_portal(ctx, arg(0), opt(1)));
    } else if (!cmd.empty()) {
      out = R"({"error":"unknown command"})";
    }
    if (!out.empty()) std::printf("%s\n", out.c_str());
  }
  return 0;
}
