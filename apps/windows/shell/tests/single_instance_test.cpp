/*
 * Tests `SingleInstance`. `acquire` in a private folder either returns a guard, making this
 * process the first, or forwards its arguments and working directory over the `<identifier>.sock`
 * socket there and returns an empty result. `serve` then delivers each forwarded start to a
 * callback on its own thread until the guard is dropped.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "apps/windows/shell/single_instance.hpp"

namespace teskal::ui::shell {
namespace {

// `mkdtemp` creates a uniquely named folder with mode 0700, the private kind `acquire` demands.
// The folder and its contents are removed when this goes out of scope.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char tmpl[] = "/tmp/single-instance-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// What the first instance heard, on the thread that serves second starts.
struct Heard {
  // Guards `starts` and `thread`, which the serving thread writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> starts;
  std::thread::id thread;
  void add(SecondStart s) {
    std::lock_guard lock(mu);
    starts.push_back(std::move(s));
    thread = std::this_thread::get_id();
    cv.notify_all();
  }
  // Waits up to 30 seconds for `n` starts and returns false on timeout, so a server that never
  // answers fails the test instead of hanging it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() >= n; });
  }
};

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  TempFolder dir;
  // The outer result reports errors; a non-empty inner guard means this process is the first
  // instance.
  auto first = SingleInstance::acquire("com.example.app", {"a"}, "/", dir.path);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  Heard heard;
  ASSERT_TRUE((*first)->serve([&](SecondStart s) { heard.add(std::move(s)); }));

  // A space, option-like text and non-ASCII bytes must arrive unchanged, and so must the working
  // directory.
  auto second = SingleInstance::acquire("com.example.app", {"x y", "--flag", "é"}, "/home/u", dir.path);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);  // forwarded: this process ends
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.starts[0].args, (std::vector<std::string>{"x y", "--flag", "é"}));
  EXPECT_EQ(heard.starts[0].cwd, "/home/u");
  // The callback runs on the guard's serving thread, not on the thread that called `serve`.
  EXPECT_NE(heard.thread, std::this_thread::get_id());
}

TEST(SingleInstance, ConnectionsThatSayNothingHoldNoSecondStartBack) {
  TempFolder dir;
  auto first = SingleInstance::acquire("com.example.app", {}, "/", dir.path);
  ASSERT_TRUE(first && *first);
  Heard heard;
  ASSERT_TRUE((*first)->serve([&](SecondStart s) { heard.add(std::move(s)); }));
  auto socket_path = dir.path / "com.example.app.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  // More silent connections than are read at once, and one that sends half a message.
  std::vector<int> silent;
  // Opens more connections than the server reads at once. The fourth sends 9 bytes of an
  // unfinished message and stops, and `MSG_NOSIGNAL` keeps a closed peer from raising SIGPIPE.
  for (std::size_t i = 0; i < kSecondStartsAtOnce + 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (i == 3) {
      ASSERT_EQ(::send(fd, "{\"args\":[", 9, MSG_NOSIGNAL), 9);
    }
    silent.push_back(fd);
  }
  // Each second start is answered while all of them are still open.
  for (const char* arg : {"one", "two"}) {
    auto second = SingleInstance::acquire("com.example.app", {arg}, "/", dir.path);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second);
  }
  ASSERT_TRUE(heard.wait_for(2));
  EXPECT_EQ(heard.starts[0].args, std::vector<std::string>{"one"});
  EXPECT_EQ(heard.starts[1].args, std::vector<std::string>{"two"});
  // Dropping the guard stops its thread although they are still open.
  first->reset();
  for (int fd : silent) ::close(fd);
}

TEST(SingleInstance, TheGuardPassesOnWhenTheFirstEnds) {
  TempFolder dir;
  {
    // The first guard is released at the end of this scope, and the socket file remains.
    auto first = SingleInstance::acquire("com.example.app", {}, "/", dir.path);
    ASSERT_TRUE(first && *first);
  }
  // A socket left behind by an instance that died does not make the next start a second one.
  std::filesystem::path stale = dir.path / "com.example.app.sock";
  // A socket file left behind does not on its own make this start a second one.
  auto again = SingleInstance::acquire("com.example.app", {}, "/", dir.path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again);
  EXPECT_TRUE(std::filesystem::exists(stale));
}

// Mode 0755 lets others enter the folder, so `acquire` refuses it. With 0700 restored, a symlink
// to the folder is still refused, so the given path itself must be the private folder.
TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
  TempFolder dir;
  ::chmod(dir.path.c_str(), 0755);
  auto r = SingleInstance::acquire("com.example.app", {}, "/", dir.path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not a private folder"), std::string::npos);
  ::chmod(dir.path.c_str(), 0700);
  std::filesystem::create_symlink(dir.path, dir.path.string() + "-link");
  EXPECT_FALSE(SingleInstance::acquire("com.example.app", {}, "/", dir.path.string() + "-link"));
  std::filesystem::remove(dir.path.string() + "-link");
}

}  // namespace
}  // namespace teskal::ui::shell
