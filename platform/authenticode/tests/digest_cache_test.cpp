#include "platform/authenticode/digest_cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/authenticode/codesign.hpp"

namespace teskal::platform::codesign {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::chrono::nanoseconds wall_clock() { return std::chrono::system_clock::now().time_since_epoch(); }

class DigestCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/teskal-digests-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = dir_ / "teskal_ui";
    std::ofstream(file_) << "the program";
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  stdfs::path dir_, file_;
};

// A cache whose clock runs ahead, so the files made by the test count as long left alone.
DigestCache later_cache() {
  return DigestCache([] { return wall_clock() + 10s; });
}

TEST_F(DigestCacheTest, AFileLeftAloneIsReadOnce) {
  auto cache = later_cache();
  auto first = cache.digest(file_);
  auto second = cache.digest(file_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *file_digest(file_));
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(cache.files_read(), 1u);
}

TEST_F(DigestCacheTest, AFileChangedMomentsBeforeItWasHashedIsReadEveryTime) {
  // A change within the same tick of the file system's clock would leave its times as they were.
  DigestCache cache(&wall_clock);
  ASSERT_TRUE(cache.digest(file_));
  ASSERT_TRUE(cache.digest(file_));
  EXPECT_EQ(cache.files_read(), 2u);
}

TEST_F(DigestCacheTest, AnyChangeAfterTheHashingIsSeen) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> change;
  } cases[] = {
      {"bytes added", [](const stdfs::path& f) { std::ofstream(f, std::ios::app) << "!"; }},
      {"same size, one byte changed in place",
       [](const stdfs::path& f) {
         std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
         s.seekp(0);
         s << "T";
       }},
      {"another file renamed over it",
       [](const stdfs::path& f) {
         auto other = f;
         other += ".new";
         std::ofstream(other) << "the other!!";
         stdfs::rename(other, f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file_, std::ios::trunc) << "the program";
    auto cache = later_cache();
    auto before = cache.digest(file_);
    ASSERT_TRUE(before);
    // The fake clock stands for time gone by; the file system's own clock must still move on (one tick is
    // at most 10 ms) for the change to show in the file's times, as it does in real use.
    std::this_thread::sleep_for(20ms);
    c.change(file_);
    auto after = cache.digest(file_);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *file_digest(file_));
    EXPECT_NE(*after, *before);
    EXPECT_EQ(cache.files_read(), 2u);
  }
}

TEST_F(DigestCacheTest, AMissingFileIsAnError) {
  auto cache = later_cache();
  ASSERT_TRUE(cache.digest(file_));
  stdfs::remove(file_);
  EXPECT_FALSE(cache.digest(file_));
}

}  // namespace
}  // namespace teskal::platform::codesign
