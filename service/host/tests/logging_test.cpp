#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "service/host/logging.hpp"

namespace teskal::service::logging {
namespace {

using namespace std::chrono;

TEST(LogLine, FormatAndFilter) {
  log::Field fields[] = {log::Field::text("version", "0.1.\"0\""), log::Field("e", "bad\nthing"), log::Field("attempt", 3)};
  log::Event e{log::Level::Info, "teskal_service::win::service", "service starting", fields};
  auto t = system_clock::time_point(seconds(1740816309)) + microseconds(123);
  EXPECT_EQ(format_line(t, e),
            "2025-03-01T08:05:09.000123Z  INFO teskal_service::win::service: service starting "
            "version=\"0.1.\\\"0\\\"\" e=bad\\nthing attempt=3\n");
  struct Case {
    log::Level level;
    std::string_view target;
    bool kept;
  } cases[] = {{log::Level::Info, "teskal_service::driver", true}, {log::Level::Error, "teskal_core::state", true},
               {log::Level::Debug, "teskal_service::driver", false}, {log::Level::Warn, "teskal_transport::wg", false},
               {log::Level::Error, "asio", false}};
  for (const auto& c : cases) EXPECT_EQ(keep(c.level, c.target), c.kept) << c.target;
}

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rot-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path base() const { return dir_ / "service.log"; }
  void fill(const std::filesystem::path& p, std::size_t n, char c) { std::ofstream(p) << std::string(n, c); }
  std::string read(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(RotationTest, RotatesOnlyWhenTheLimitWouldBePassed) {
  fill(base(), 4'194'294, 'a');
  RotatingLog log(base());
  ASSERT_TRUE(log.open(false).ok());
  ASSERT_TRUE(log.write("0123456789").ok());  // ends exactly at the limit
  EXPECT_FALSE(std::filesystem::exists(log.rotated_path(1)));
  EXPECT_EQ(log.size(), 4'194'304u);
  ASSERT_TRUE(log.write("x").ok());
  EXPECT_EQ(read(base()), "x");
  EXPECT_EQ(std::filesystem::file_size(log.rotated_path(1)), 4'194'304u);
}

TEST_F(RotationTest, KeepsThreeCopiesNewestFirst) {
  RotatingLog log(base(), 10);
  ASSERT_TRUE(log.open(false).ok());
  for (char c : std::string("abcde")) ASSERT_TRUE(log.write(std::string(8, c)).ok());
  EXPECT_EQ(read(base()), std::string(8, 'e'));
  EXPECT_EQ(read(log.rotated_path(1)), std::string(8, 'd'));
  EXPECT_EQ(read(log.rotated_path(2)), std::string(8, 'c'));
  EXPECT_EQ(read(log.rotated_path(3)), std::string(8, 'b'));
  EXPECT_FALSE(std::filesystem::exists(log.rotated_path(4)));
}

TEST_F(RotationTest, MissingFirstCopyIsSkippedAndHugeEventGoesWhole) {
  fill(base(), 5, 'b');
  fill(dir_ / "service.log.2", 3, '2');
  RotatingLog log(base(), 10);
  ASSERT_TRUE(log.open(false).ok());
  std::string big(50, 'z');
  ASSERT_TRUE(log.write(big).ok());
  EXPECT_EQ(read(base()), big);  // an empty file never rotates, so the event stays whole
  EXPECT_EQ(read(log.rotated_path(1)), "bbbbb");
  EXPECT_EQ(read(log.rotated_path(3)), "222");
}

}  // namespace
}  // namespace teskal::service::logging
