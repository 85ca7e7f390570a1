#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "apps/windows/shell/single_instance.hpp"

namespace teskal::ui::shell {
namespace {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char tmpl[] = "/tmp/single-instance-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  TempFolder dir;
  auto first = SingleInstance::acquire("com.example.app", {"a"}, "/", dir.path);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);

  std::optional<SecondStart> received;
  std::thread server([&] {
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) received = (*first)->accept_one();
  });
  auto second = SingleInstance::acquire("com.example.app", {"x y", "--flag", "é"}, "/home/u", dir.path);
  server.join();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);  // forwarded: this process ends
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, (std::vector<std::string>{"x y", "--flag", "é"}));
  EXPECT_EQ(received->cwd, "/home/u");
}

TEST(SingleInstance, TheGuardPassesOnWhenTheFirstEnds) {
  TempFolder dir;
  {
    auto first = SingleInstance::acquire("com.example.app", {}, "/", dir.path);
    ASSERT_TRUE(first && *first);
  }
  // A socket left behind by an instance that died does not make the next start a second one.
  std::filesystem::path stale = dir.path / "com.example.app.sock";
  auto again = SingleInstance::acquire("com.example.app", {}, "/", dir.path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again);
  EXPECT_TRUE(std::filesystem::exists(stale));
}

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
