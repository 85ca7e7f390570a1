#pragma once
// A shell for tests: records what the desktop application asks of it (events, window operations,
// notifications, opened addresses, the exit) and can be told to fail a window operation or the opener.
// The thread that made it plays the window's thread: jobs posted from elsewhere wait until run_posted(),
// and what only the window's thread may ask (the scale) fails the test from any other.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/windows/shell/app_handle.hpp"

namespace teskal::ui::desktop::testing {

class RecordingShell final : public shell::AppHandle {
 public:
  struct Emitted {
    std::string event, payload;
    friend bool operator==(const Emitted&, const Emitted&) = default;
  };
  struct Notified {
    std::string title, body;
    friend bool operator==(const Notified&, const Notified&) = default;
  };

  Result<void, Error> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    emitted.push_back({std::string(event), std::move(payload_json)});
    sequence.push_back("emit " + std::string(event));
    return ok_v;
  }
  bool has_window(std::string_view label) override { return window_exists && label == shell::kMainWindow; }
  Result<void, Error> window_show(std::string_view label) override { return op("show", label); }
  Result<void, Error> window_unminimize(std::string_view label) override { return op("unminimize", label); }
  Result<void, Error> window_focus(std::string_view label) override { return op("focus", label); }
  Result<void, Error> window_hide(std::string_view label) override { return op("hide", label); }
  Result<void, Error> window_minimize(std::string_view label) override { return op("minimize", label); }
  Result<void, Error> window_start_drag(std::string_view label) override { return op("drag", label); }
  double window_scale_factor(std::string_view) override {
    // The real shell cannot read the scale off its thread and answers 1.0 there.
    if (std::this_thread::get_id() != window_thread) {
      ADD_FAILURE() << "the window's scale asked for off the window's thread";
      return 1.0;
    }
    return window_exists ? scale : 1.0;
  }
  void post(std::function<void()> job) override {
    if (std::this_thread::get_id() == window_thread) {
      job();
      return;
    }
    std::lock_guard lock(mu_);
    posted.push_back(std::move(job));
  }
  // Runs the jobs posted from other threads, on the window's thread.
  void run_posted() {
    EXPECT_EQ(std::this_thread::get_id(), window_thread);
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(posted);
    }
    for (auto& j : jobs) j();
  }
  Result<void, Error> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    notified.push_back({std::string(title), std::string(body)});
    sequence.push_back("notify " + std::string(title));
    return ok_v;
  }
  Result<void, Error> open_url(std::string_view url) override {
    std::lock_guard lock(mu_);
    if (opener_fails) return err(Error("no browser"));
    opened.emplace_back(url);
    return ok_v;
  }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code = code;
  }

  std::mutex mu_;
  std::thread::id window_thread = std::this_thread::get_id();
  std::vector<std::function<void()>> posted;
  bool window_exists = true;
  double scale = 1.0;
  bool window_ops_fail = false;
  bool opener_fails = false;
  std::vector<Emitted> emitted;
  std::vector<Notified> notified;
  std::vector<std::string> sequence;    // events and notifications in the order asked: "emit EVENT", "notify TITLE"
  std::vector<std::string> window_ops;  // "hide main"
  std::vector<std::string> opened;
  std::optional<int> exit_code;

 private:
  Result<void, Error> op(std::string_view what, std::string_view label) {
    std::lock_guard lock(mu_);
    if (window_ops_fail || !window_exists || label != shell::kMainWindow) return err(Error("window not found: " + std::string(label)));
    window_ops.push_back(std::string(what) + " " + std::string(label));
    return ok_v;
  }
};

}  // namespace teskal::ui::desktop::testing
