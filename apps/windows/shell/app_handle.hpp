#pragma once
// What the desktop application sees of its shell: the page's command calls, events to the page, the
// program's windows, desktop notifications, the URL opener and the end of the program. The GTK shell
// implements it; tests put a recording shell in its place.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace teskal::ui::shell {

// The label of the program's one window.
inline constexpr std::string_view kMainWindow = "main";

// How a call ends, as the page sees it: resolved with a JSON value, or rejected with a text. The value may be
// secret (an account number the page asked to see): it is overwritten when released.
struct CallOutcome {
  bool ok = false;
  std::string value;  // JSON text when ok, else the rejection text

  CallOutcome() = default;
  CallOutcome(bool ok_, std::string value_) : ok(ok_), value(std::move(value_)) {}
  CallOutcome(const CallOutcome&) = default;
  CallOutcome(CallOutcome&&) noexcept = default;
  CallOutcome& operator=(const CallOutcome& o) {
    if (this != &o) {
      wipe_string(value);
      ok = o.ok;
      value = o.value;
    }
    return *this;
  }
  CallOutcome& operator=(CallOutcome&& o) noexcept {
    if (this != &o) {
      wipe_string(value);
      ok = o.ok;
      value = std::move(o.value);
    }
    return *this;
  }
  ~CallOutcome() { wipe_string(value); }

  static CallOutcome resolved(std::string json) { return {true, std::move(json)}; }
  static CallOutcome rejected(std::string text) { return {false, std::move(text)}; }
};

// Answers one call exactly once, from any thread; later answers are dropped.
class CallResolver {
 public:
  explicit CallResolver(std::function<void(CallOutcome)> sink) : sink_(std::move(sink)) {}
  CallResolver(const CallResolver&) = delete;
  CallResolver& operator=(const CallResolver&) = delete;
  void resolve(std::string json) { answer(CallOutcome::resolved(std::move(json))); }
  void reject(std::string text) { answer(CallOutcome::rejected(std::move(text))); }
  void answer(CallOutcome outcome) {
    if (answered_.exchange(true)) return;
    auto sink = std::move(sink_);
    sink(std::move(outcome));
  }
  bool answered() const { return answered_; }

 private:
  std::atomic<bool> answered_{false};
  std::function<void(CallOutcome)> sink_;
};

// One command call of the page, as the shell delivers it. Its arguments may be secret (an account number as
// typed): they are overwritten when released.
struct CommandCall {
  std::string name;
  std::string args_json;     // the argument value as the page passed it (an object, or "{}" when none)
  std::string window_label;  // the window whose page made the call
  std::shared_ptr<CallResolver> resolver;

  ~CommandCall() { wipe_string(args_json); }
};

// Takes a call (true), or declines a name it does not know (false); the shell then rejects the call with
// "Command <name> not found".
using InvokeHandler = std::function<bool(CommandCall&)>;

enum class WindowEvent { CloseRequested, ScaleFactorChanged, ThemeChanged };

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with a JSON payload to the page of window "main"; any thread.
  virtual Result<void, Error> emit(std::string_view event, std::string payload_json) = 0;

  // Window operations by label; any thread (they run on the window's thread).
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void, Error> window_show(std::string_view label) = 0;
  virtual Result<void, Error> window_unminimize(std::string_view label) = 0;
  virtual Result<void, Error> window_focus(std::string_view label) = 0;
  virtual Result<void, Error> window_hide(std::string_view label) = 0;
  virtual Result<void, Error> window_minimize(std::string_view label) = 0;
  // The system's move of the window with the mouse, from the pointer's current position.
  virtual Result<void, Error> window_start_drag(std::string_view label) = 0;
  // 1.0 when the window does not exist or the scale cannot be read. The window's thread only: elsewhere the
  // toolkit cannot be asked, and the answer is 1.0.
  virtual double window_scale_factor(std::string_view label) = 0;
  // Runs `job` on the window's thread: at once when called there, else from its event loop.
  virtual void post(std::function<void()> job) = 0;

  // A desktop notification; any thread.
  virtual Result<void, Error> notify(std::string_view title, std::string_view body) = 0;
  // Opens an address with the desktop's default handler, the address as one argument, no shell.
  virtual Result<void, Error> open_url(std::string_view url) = 0;
  // Ends the event loop; the program exits with `code`. Any thread.
  virtual void exit(int code) = 0;
};

}  // namespace teskal::ui::shell
