// The real shell on a display of its own: where the jobs posted to the window's thread run.

#include "apps/windows/shell/web_shell.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace teskal::ui::shell {
namespace {

constexpr std::string_view kSelf[] = {"'self'"};
constexpr GeneratedDirective kCsp[] = {{"default-src", kSelf}};
constexpr GeneratedWindow kWindows[] = {{.label = "main", .url = "index.html"}};
const GeneratedContext kContext{.identity = {"P", "1.0", "p", "com.example.p"}, .windows = kWindows, .csp = kCsp};

TEST(WebShellPost, JobsFromOtherThreadsRunOnTheWindowsThreadEvenWhenItsLoopIsNotRunning) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-shell-test.XXXXXX").string();
  std::filesystem::path data = ::mkdtemp(tmpl.data());
  auto context = build_app_context(kContext);
  ASSERT_TRUE(context) << context.error();
  auto made = WebShell::create(*context, ShellOptions{.data_dir = data});
  ASSERT_TRUE(made) << made.error();
  auto& shell = **made;
  const auto window_thread = std::this_thread::get_id();
  std::atomic<int> ran{0}, off_thread{0};
  auto job = [&] {
    if (std::this_thread::get_id() != window_thread) ++off_thread;
    ++ran;
  };

  // Before the loop starts (the single-instance guard's thread starts just before it).
  std::thread([&] {
    shell.post(job);
    shell.post([&] {
      job();
      shell.exit(0);
    });
  }).join();
  EXPECT_EQ(ran, 0) << "run before the loop started";
  // Only a loop that never runs them gets this far.
  g_timeout_add_seconds(30, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  EXPECT_EQ(shell.run(), 0);
  EXPECT_EQ(ran, 2);

  // After the loop ended.
  std::thread([&] { shell.post(job); }).join();
  EXPECT_EQ(ran, 2) << "run after the loop ended";
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(off_thread, 0);

  // On the window's thread a job runs at once.
  shell.post(job);
  EXPECT_EQ(ran, 4);
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace teskal::ui::shell
