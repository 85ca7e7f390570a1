#include "apps/windows/program/desktop_program.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "apps/windows/commands/account_commands.hpp"
#include "apps/windows/tray/app_indicator_tray.hpp"
#include "apps/windows/commands/commands.hpp"
#include "apps/windows/program/environment_check.hpp"
#include "apps/windows/program/main_window.hpp"
#include "apps/windows/program/native_strings.hpp"
#include "apps/windows/program/program_arguments.hpp"
#include "platform/intl/preferred_languages.hpp"
#include "apps/windows/program/status_hook.hpp"
#include "apps/windows/tray/tray_refresh.hpp"
#include "apps/windows/updates/update_commands.hpp"
#include "apps/windows/service_client/rpc_call.hpp"
#include "apps/windows/service_client/status_watcher.hpp"
#include "apps/windows/shell/program_icon.hpp"
#include "apps/windows/shell/single_instance.hpp"
#include "apps/windows/shell/web_shell.hpp"
#ifdef TESKAL_UI_AUTOMATION
#include "apps/windows/account/e2e_http_options.hpp"
#endif

namespace teskal::ui::desktop {

namespace {

#ifdef TESKAL_UI_AUTOMATION
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

constexpr std::size_t kContextStack = 8u << 20;

// The context embeds the whole front end; it is built on a thread with a stack of its own size. A thread
// that cannot be created ends the process at once.
Result<shell::AppContext, Error> build_context_on_own_thread(bool fail) {
  struct Job {
    bool fail;
    std::optional<Result<shell::AppContext, Error>> out;
  } job{fail, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    if (j->fail) {
      j->out.emplace(err(Error("failure injected by the test build")));
    } else {
      j->out.emplace(shell::build_app_context(shell::generated_context()));
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.out);
}

// The updater of this program: the context's settings and version, requests over the HTTPS client, the
// installer staged under the temporary folder and started as a process of its own.
std::shared_ptr<const UpdaterSetup> updater_setup(const shell::AppContext& context, account::HttpOptions http,
                                                  std::vector<std::string> args) {
  auto setup = std::make_shared<UpdaterSetup>();
  const auto& settings = context.updater();
  std::string version(context.identity().version);
  setup->config = UpdateConfig{settings.endpoints, settings.pubkey, settings.install_mode, version};
#ifdef TESKAL_UI_AUTOMATION
  // The test build may point the updater at a local update host and its test key; the shipped program
  // reads neither.
  if (const char* endpoints = std::getenv("TESKAL_E2E_UPDATE_ENDPOINTS")) {
    setup->config.endpoints.clear();
    std::string_view rest = endpoints;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      setup->config.endpoints.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (const char* key = std::getenv("TESKAL_E2E_UPDATE_PUBKEY")) setup->config.pubkey = key;
#endif
  http.user_agent = updater_user_agent(version);
  std::error_code ec;
  auto staging = std::filesystem::temp_directory_path(ec);
  setup->io = UpdaterIo{https_update_fetch(std::move(http)), start_installer, ec ? "/tmp" : staging, {}};
  setup->program_args = std::move(args);
  return setup;
}

// The program's window icon in its sizes, as tray images: what the tray shows when its own image cannot be
// decoded.
std::span<const TrayIconImage> window_icons() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& i : shell::program_icon_images()) out.push_back("program-" + std::to_string(i.size));
    return out;
  }();
  static const std::vector<TrayIconImage> images = [] {
    std::vector<TrayIconImage> out;
    for (std::size_t k = 0; const auto& i : shell::program_icon_images())
      out.push_back({false, false, i.size, names[k++], i.png});
    return out;
  }();
  return images;
}

// The setup step, before the event loop: the main window from its entry; the tray, its icon files in the
// user's private runtime folder; then the service watcher thread and the update thread.
Result<void, Error> setup_app(DesktopApp& app, shell::WebShell& web, const shell::AppContext& context,
                              const std::filesystem::path& runtime_folder, std::shared_ptr<const UpdaterSetup> updater) {
  if (const auto* entry = context.find_window(shell::kMainWindow)) {
    if (auto r = web.build_window(*entry); !r) return r;
  }
  std::string identifier(context.identity().identifier);
  auto icon_folder = runtime_folder / (identifier + ".tray-icons");
  auto tray = setup_tray(app, [&](TraySetup t) -> Result<std::shared_ptr<TrayIndicator>, Error> {
    // Without a tray the window and every command still work; the user is told why there is none.
    auto made = AppIndicatorTray::create(AppIndicatorOptions{
        identifier, icon_folder, std::move(t.menu), std::move(t.tooltip), std::move(t.on_menu),
        [&web](std::function<void()> job) { web.post(std::move(job)); },
        [](std::string_view why) {
          std::fprintf(stderr, "%s%.*s\n", std::string(kTrayNotShownPrefix).c_str(), int(why.size()), why.data());
        }});
    if (!made) return err(made.error());
    return std::shared_ptr<TrayIndicator>(std::move(*made));
  }, window_icons());
  if (!tray) return tray;
  // The watcher and its host live as long as the process; the thread is never joined.
  auto* host = new DesktopWatcherHost(app);
  std::thread([host] { service_client::service_watch_loop(*host); }).detach();
  start_update_thread(app, std::move(updater));
  return ok_v;
}

// Builds and runs the shell. Gives 0 for a second start that handed over to the first; once the event loop
// has ended the process ends here with the loop's code.
Result<int, Error> run_shell(const shell::AppContext& context, UiState& state, int argc, char** argv,
                             const ProgramArguments& flags) {
  std::string identifier(context.identity().identifier);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec).string();
  auto folder = shell::private_runtime_folder(identifier);
  if (!folder) return err(folder.error());
  auto guard = shell::SingleInstance::acquire(identifier, args, cwd, *folder);
  if (!guard) return err(guard.error());
  if (!*guard) return 0;

  auto web = shell::WebShell::create(context, shell::ShellOptions{.allow_automation = flags.automation, .exit_after_first_paint = flags.exit_after_first_paint});
  if (!web) return err(web.error());
  auto& shell = **web;
  static rt::Runtime runtime(2);
  static DesktopApp app{shell, state, runtime,
                        [](protocol::Call call) { return service_client::rpc_call(std::move(call)); }};
#ifdef TESKAL_UI_AUTOMATION
  auto http = account::e2e_http_options();
#else
  account::HttpOptions http;
#endif
  auto updater = updater_setup(context, http, args);
  add_update_commands(app, updater);
  add_account_commands(app, make_account_context(app, std::move(http), identifier));
  shell.set_invoke_handler([](shell::CommandCall& call) { return invoke_handler(app, call); });
  shell.set_window_event_hook([](std::string_view label, shell::WindowEvent e) { on_window_event(app, label, e); });
  if (auto r = setup_app(app, shell, context, *folder, updater); !r) return err(r.error());
  // Second starts are read on the guard's own thread: a process that connects and says nothing must not
  // hold the window. A second start only shows the main window; its arguments are not used.
  if (auto r = (*guard)->serve([&shell](shell::SecondStart) { shell.post([] { show_main_window(app); }); }); !r)
    return err(r.error());
  int code = shell.run();
  // The watcher thread never returns and task commands are not waited for: the loop's end ends the process.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

int run_desktop_program(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto read = read_program_arguments(args, kTestBuild);
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().c_str());
    return kUsageExit;
  }
  const auto& flags = *read;
  if (auto code = check_environment(argc, argv, EnvironmentPolicy{.allow_inspector = flags.automation})) return *code;
  auto languages = platform::user_preferred_ui_languages();
  static UiState state(initial_ui_locale(languages));
  auto context = build_context_on_own_thread(flags.fail_context);
  if (!context) {
    std::fprintf(stderr, "%s: %s\n", std::string(kContextFailureLine).c_str(), context.error().message.c_str());
    return kContextFailureExit;
  }
  static auto built = std::move(*context);
  auto r = run_shell(built, state, argc, argv, flags);
  if (!r) {
    std::fprintf(stderr, "%s%s\n", std::string(kStartFailurePrefix).c_str(), r.error().message.c_str());
    return 1;
  }
  return *r;
}

}  // namespace teskal::ui::desktop
