#pragma once
// The program's shell on GTK 3 and WebKitGTK: the windows of the application context, each a web view on the
// embedded assets (served through the program's own URI scheme, with the content-security policy on every
// HTML document), the command bridge, events to the page, desktop notifications and the URL opener.
//
// Everything GTK and WebKit runs on the thread that created the shell (the main thread); the AppHandle calls
// may come from any thread and are carried over to it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/windows/shell/app_context.hpp"
#include "apps/windows/shell/app_handle.hpp"

namespace teskal::ui::shell {

// The asset origin: the scheme the web views load the embedded assets from, and its one host.
inline constexpr std::string_view kAssetScheme = "teskal";
inline constexpr std::string_view kAssetOrigin = "teskal://app";

struct ShellOptions {
  // Lets WebKitWebDriver drive the main window. Only a test build of the program ever sets it.
  bool allow_automation = false;
  // Ends the program with 0 once the main window's page has first painted (test builds: the start-up
  // benchmark).
  bool exit_after_first_paint = false;
  // Where the web views keep their data (local storage); empty: the user's data folder for the identifier.
  std::filesystem::path data_dir;
};

// How long the start waits for the session bus to answer; a bus that has not answered by then is taken for
// none at all (the tray and notifications are not shown, accessibility is off).
inline constexpr std::chrono::seconds kSessionBusWait{5};

using WindowEventHook = std::function<void(std::string_view label, WindowEvent event)>;

class WebShell final : public AppHandle {
 public:
  // Opens the session bus (waiting at most kSessionBusWait), the display, and sets up the web context. Fails
  // when there is no display.
  static Result<std::unique_ptr<WebShell>, Error> create(const AppContext& context, ShellOptions options);
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  void set_invoke_handler(InvokeHandler handler);
  void set_window_event_hook(WindowEventHook hook);

  // Builds the window of an entry and loads its start page; main thread.
  Result<void, Error> build_window(const GeneratedWindow& entry);
  // Runs the event loop until exit() and gives the exit code; main thread.
  int run();
  void post(std::function<void()> f) override;
  bool on_main_thread() const;

  Result<void, Error> emit(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  Result<void, Error> window_show(std::string_view label) override;
  Result<void, Error> window_unminimize(std::string_view label) override;
  Result<void, Error> window_focus(std::string_view label) override;
  Result<void, Error> window_hide(std::string_view label) override;
  Result<void, Error> window_minimize(std::string_view label) override;
  Result<void, Error> window_start_drag(std::string_view label) override;
  double window_scale_factor(std::string_view label) override;
  Result<void, Error> notify(std::string_view title, std::string_view body) override;
  Result<void, Error> open_url(std::string_view url) override;
  void exit(int code) override;

  struct Impl;

 private:
  explicit WebShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace teskal::ui::shell
