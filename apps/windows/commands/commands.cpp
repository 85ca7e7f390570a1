/*
 * Dispatches the page's commands. invoke_handler finds the name in a 27-row table. Inline rows
 * read their arguments and run at once on the calling thread; Task rows are spawned as coroutines
 * on the app runtime. In run_task, the connection commands become protocol Calls sent through the
 * RPC caller on a blocking thread. Every other Task name runs its registered body on the
 * account_work pool. Each path ends by resolving, rejecting or answering the call's resolver. The
 * file also checks relay ids and builds legal page addresses.
 */
#include "apps/windows/commands/commands.hpp"

#include <exception>

#include "apps/windows/program/main_window.hpp"
#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/tray/tray_refresh.hpp"
#include "apps/windows/service_client/client_codec.hpp"
#include "apps/windows/service_client/rpc_call.hpp"

namespace teskal::ui::desktop {

namespace {

using protocol::Call;
using protocol::Method;
using shell::CallResolver;
using shell::CommandCall;

// Codes and texts the page receives as results or rejections.
constexpr std::string_view kInternal = "internal";
constexpr std::string_view kBrowserUnavailable = "browser_unavailable";
constexpr std::string_view kUnsupportedLocale = "unsupported_locale";
constexpr std::string_view kInvalidRelayId = "invalid relay_id";
constexpr std::string_view kNull = "null";

// The nine locale values with a language path on the web site.
constexpr std::string_view kLegalLanguages[] = {"zh-hans", "zh-hant", "es", "pt-br", "ru", "ar", "hi", "ja", "fr"};

// Table order sets the indexes connection_call reads: relayId is args[0], killSwitch args[1],
// allowLan args[2].
constexpr Param kConnect[] = {{"relayId", ArgType::Text}, {"killSwitch", ArgType::KillSwitch}, {"allowLan", ArgType::Boolean}};
constexpr Param kKillSwitch[] = {{"killSwitch", ArgType::KillSwitch}};
constexpr Param kLogin[] = {{"accountNumber", ArgType::Text}};
constexpr Param kEmailLocale[] = {{"email", ArgType::Text}, {"locale", ArgType::OptionalText}};
constexpr Param kCode[] = {{"code", ArgType::Text}};
constexpr Param kEmailCode[] = {{"email", ArgType::Text}, {"code", ArgType::Text}};
constexpr Param kCheckout[] = {{"plan", ArgType::Plan}, {"locale", ArgType::Text}};
constexpr Param kPortal[] = {{"locale", ArgType::Text}, {"flow", ArgType::OptionalText}};
constexpr Param kLocale[] = {{"locale", ArgType::Text}};
constexpr Param kLegal[] = {{"page", ArgType::Text}, {"locale", ArgType::Text}};

// Each row holds a name, how it runs, and its parameters. A Task name outside the four connection
// commands must have a body in blocking_commands, or it is rejected as internal.
constexpr CommandInfo kCommands[] = {
    {"connect", Runs::Task, kConnect},
    {"set_kill_switch", Runs::Task, kKillSwitch},
    {"status", Runs::Task, {}},
    {"disconnect", Runs::Task, {}},
    {"sync", Runs::Task, {}},
    {"account_state", Runs::Task, {}},
    {"create_account", Runs::Task, {}},
    {"login", Runs::Task, kLogin},
    {"logout", Runs::Task, {}},
    {"reveal_account_number", Runs::Task, {}},
    {"recovery_email_status", Runs::Task, {}},
    {"recovery_email_start", Runs::Task, kEmailLocale},
    {"recovery_email_confirm", Runs::Task, kCode},
    {"recovery_email_remove", Runs::Task, {}},
    {"recover_start", Runs::Task, kEmailLocale},
    {"recover_finish", Runs::Task, kEmailCode},
    {"subscription", Runs::Task, {}},
    {"open_checkout", Runs::Task, kCheckout},
    {"open_portal", Runs::Task, kPortal},
    {"update_check", Runs::Task, {}},
    {"update_install", Runs::Task, {}},
    {"set_ui_locale", Runs::Inline, kLocale},
    {"open_legal", Runs::Inline, kLegal},
    {"quit_app", Runs::Inline, {}},
    {"window_minimize", Runs::Inline, {}},
    {"window_hide", Runs::Inline, {}},
    {"window_drag", Runs::Inline, {}},
};
// Pins the row count, so adding or removing a command fails to compile until this number is
// updated.
static_assert(std::size(kCommands) == 27);

template <Method M>
Call no_params() {
  return Call{std::in_place_type<protocol::NoParams<M>>};
}

// The Call of a connection command, or the rejection text.
Result<Call, std::string> connection_call(std::string_view name, const std::vector<ArgValue>& args) {
  if (name == "connect") {
    const auto& relay = *args[0].text;
    // The relay id is checked before any call reaches the service.
    if (!is_valid_relay_id(relay)) return err(std::string(kInvalidRelayId));
    return Call{protocol::ConnectParams{relay, args[1].mode, args[2].flag}};
  }
  if (name == "set_kill_switch") return Call{protocol::SetKillSwitchParams{args[0].mode}};
  if (name == "status") return no_params<Method::Status>();
  // Reached only for "disconnect": run_task calls this only when is_connection_command matched one
  // of the four names.
  return no_params<Method::Disconnect>();
}

bool is_connection_command(std::string_view name) {
  return name == "connect" || name == "set_kill_switch" || name == "status" || name == "disconnect";
}

using BlockingJob = std::function<shell::CallOutcome()>;

// Jobs are built outside coroutines: what they own is moved into them exactly once.
BlockingJob blocking_job(BlockingCommand body, std::vector<ArgValue> args) {
  // Copies of the job share one argument vector, so secret texts exist once and are wiped when the
  // last copy is released.
  return [body = std::move(body), a = std::make_shared<std::vector<ArgValue>>(std::move(args))] { return body(*a); };
}

// Runs a body on the pool for account work and resumes with its outcome; a body that throws, or a pool that
// drops it, gives "internal".
rt::awaitable<shell::CallOutcome> await_account_work(asio::thread_pool& pool, BlockingJob job) {
  auto [tx, rx] = rt::oneshot<shell::CallOutcome>();
  // The sender sits behind a shared pointer so the posted handler stays copyable.
  asio::post(pool, [job = std::move(job), reply = std::make_shared<rt::OneshotSender<shell::CallOutcome>>(std::move(tx))] {
    // Anything a body throws, of whatever type, ends here: past this frame it would end the program.
    try {
      reply->send(job());
    } catch (...) {
      reply->send(shell::CallOutcome::rejected(std::string(kInternal)));
    }
  });
  auto outcome = co_await rx.recv();
  // An empty receive means the sender was destroyed without sending.
  if (!outcome) co_return shell::CallOutcome::rejected(std::string(kInternal));
  co_return std::move(*outcome);
}

rt::awaitable<void> run_task(DesktopApp& app, CommandCall call, const CommandInfo* info) {
  auto& resolver = *call.resolver;
  // Arguments are read inside the task, so a bad argument is rejected asynchronously, unlike
  // inline commands.
  auto args = read_args(info->name, info->params, call.args_json);
  if (!args) {
    resolver.reject(std::move(args).error());
    co_return;
  }
  if (is_connection_command(info->name)) {
    auto c = connection_call(info->name, *args);
    if (!c) {
      resolver.reject(std::move(c).error());
      co_return;
    }
    auto status = co_await run_blocking_rpc(app.rpc, std::move(*c));
    if (!status) {
      resolver.reject(std::move(status).error());
    } else {
      // The service Status is converted to the page's command result.
      resolver.resolve(service_client::to_command_result(std::move(*status)));
    }
    co_return;
  }
  auto body = app.blocking_commands.find(info->name);
  if (body == app.blocking_commands.end()) {
    resolver.reject(std::string(kInternal));
    co_return;
  }
  auto job = blocking_job(body->second, std::move(*args));
  // answer passes on the outcome whether it resolved or rejected.
  resolver.answer(co_await await_account_work(app.account_work, std::move(job)));
}

// Inline commands, on the window's thread.
shell::CallOutcome run_inline(DesktopApp& app, const CommandCall& call, std::string_view name,
                              const std::vector<ArgValue>& args) {
  using shell::CallOutcome;
  auto window_result = [](Result<void, Error> r) {
    // A window failure is rejected with its error message.
    return r ? CallOutcome::resolved(std::string(kNull)) : CallOutcome::rejected(r.error().message);
  };
  if (name == "set_ui_locale") {
    auto locale = normalize_locale(*args[0].text);
    // Tags that normalize_locale cannot map are rejected before the state or the tray texts
    // change.
    if (!locale) return CallOutcome::rejected(std::string(kUnsupportedLocale));
    app.state.set_current_locale(*locale);
    refresh_tray_texts(app);
    return CallOutcome::resolved(std::string(kNull));
  }
  if (name == "open_legal") {
    auto address = legal_page_address(*args[0].text, *args[1].text);
    // An unknown page and a failed browser launch both give browser_unavailable.
    if (!address || !app.shell.open_url(*address)) return CallOutcome::rejected(std::string(kBrowserUnavailable));
    return CallOutcome::resolved(std::string(kNull));
  }
  if (name == "quit_app") {
    app.shell.exit(0);
    return CallOutcome::resolved(std::string(kNull));
  }
  if (name == "window_minimize") return window_result(app.shell.window_minimize(call.window_label));
  if (name == "window_drag") return window_result(app.shell.window_start_drag(call.window_label));
  // window_hide
  auto hidden = app.shell.window_hide(call.window_label);
  // The hidden-to-tray notice is attempted only after a successful hide.
  if (hidden) notify_hidden_to_tray_once(app);
  return window_result(std::move(hidden));
}

}  // namespace

std::span<const CommandInfo> command_table() { return kCommands; }

bool is_valid_relay_id(std::string_view id) {
  // Allows 1 to 64 characters from a-z, 0-9 and '-': "de-fra-01" passes, while "DE-fra" and ""
  // fail.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::optional<std::string> legal_page_address(std::string_view page, std::string_view locale) {
  if (page != "terms" && page != "privacy") return std::nullopt;
  std::string lower(locale);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string segment;
  for (auto l : kLegalLanguages)
    if (l == lower) segment = lower + "/";
  return std::string(kWebsiteRoot) + segment + std::string(page) + "/";
}

namespace {

using RpcJob = std::function<Result<protocol::RpcResult, std::string>()>;

// Built outside any coroutine, so the call is moved into the job exactly once.
RpcJob rpc_job(const RpcCaller& rpc, protocol::Call call) {
  // Copies of the job share one Call, and running the job moves out of it, so each job should run
  // only once.
  return [rpc, c = std::make_shared<protocol::Call>(std::move(call))] { return rpc(std::move(*c)); };
}

rt::awaitable<Result<protocol::RpcResult, std::string>> await_any(RpcJob job) {
  try {
    // Any exception from the blocking run becomes "internal".
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (...) {
    co_return err(std::string(kInternal));
  }
}

rt::awaitable<Result<protocol::Status, std::string>> await_status(RpcJob job) {
  // Starts as an error only so it can be assigned from the awaited result inside try.
  Result<protocol::RpcResult, std::string> r = err(std::string());
  try {
    r = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    // A std::exception's text is passed on; any other thrown type gives "internal".
    co_return err(std::string("the service call could not be joined: ") + e.what());
  } catch (...) {
    co_return err(std::string(kInternal));
  }
  if (!r) co_return err(std::move(r).error());
  // Only a Status result is accepted; any other RpcResult alternative gives kUnexpectedResult.
  if (auto* s = std::get_if<protocol::Status>(&*r)) co_return std::move(*s);
  co_return err(std::string(service_client::kUnexpectedResult));
}

}  // namespace

rt::awaitable<Result<protocol::RpcResult, std::string>> run_blocking_rpc_any(const RpcCaller& rpc, protocol::Call call) {
  // A plain function rather than a coroutine, so the job is built at call time, before the
  // awaitable starts.
  return await_any(rpc_job(rpc, std::move(call)));
}

rt::awaitable<Result<protocol::Status, std::string>> run_blocking_rpc(const RpcCaller& rpc, protocol::Call call) {
  return await_status(rpc_job(rpc, std::move(call)));
}

bool invoke_handler(DesktopApp& app, CommandCall& call) {
  const CommandInfo* info = nullptr;
  // A linear scan over a table whose names are all distinct.
  for (const auto& c : kCommands)
    if (c.name == call.name) info = &c;
  // Unknown names return false and leave the resolver untouched.
  if (!info) return false;
  if (info->runs == Runs::Task) {
    // info points into the static table, so it stays valid for the spawned task; the command name
    // labels the task.
    rt::spawn(app.runtime.executor(), run_task(app, call, info), info->name);
    return true;
  }
  auto args = read_args(info->name, info->params, call.args_json);
  if (!args) {
    call.resolver->reject(std::move(args).error());
    return true;
  }
  // Inline commands run on the caller's thread, so the resolver is answered before this returns.
  call.resolver->answer(run_inline(app, call, info->name, *args));
  return true;
}

}  // namespace teskal::ui::desktop
