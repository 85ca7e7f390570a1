#include <gtest/gtest.h>

#include <sstream>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace teskal {
namespace {

TEST(Secret, PrintsRedactedEverywhere) {
  SecretString s("hunter2-private-key");
  SecretBytes b(std::vector<std::uint8_t>{1, 2, 3});
  std::ostringstream os;
  os << s << " " << b;
  EXPECT_EQ(os.str(), "<redacted> <redacted>");
  EXPECT_EQ(fmt::format("{} {}", s, b), "<redacted> <redacted>");

  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink guard(sink);
  log::info("teskal_service::test", "key loaded", {{"key", s}, {"bytes", b}});
  EXPECT_EQ(sink->dump().find("hunter2"), std::string::npos);
  EXPECT_NE(sink->dump().find("<redacted>"), std::string::npos);
}

TEST(Secret, MoveLeavesNothingBehind) {
  std::string shortsecret = "abc";  // fits the inline buffer of std::string
  SecretString s(std::move(shortsecret));
  EXPECT_EQ(s.expose(), "abc");
  SecretString t(std::move(s));
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(t.expose(), "abc");
  EXPECT_TRUE(t == SecretString("abc"));
  EXPECT_FALSE(t == SecretString("abd"));
}

TEST(Log, EscapesControlCharacters) {
  EXPECT_EQ(log::escape_value("a\nb\r\"c\\\x01"), "a\\nb\\r\\\"c\\\\\\x01");
}

TEST(Log, DroppedWithoutSinkAndFilteredBySink) {
  log::emit(log::Level::Info, "t", "nobody listens");
  auto sink = std::make_shared<log::MemorySink>(log::Level::Info);
  log::ScopedSink guard(sink);
  log::debug("t", "too low");
  log::warn("t", "kept", {{"attempt", 3}, {"ok", true}});
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "kept");
  EXPECT_EQ(*recs[0].field("attempt"), "3");
  EXPECT_EQ(*recs[0].field("ok"), "true");
}

TEST(ResultType, ValueAndError) {
  Result<int, std::string> a = 5;
  Result<int, std::string> b = err(std::string("bad"));
  Result<std::string, std::string> c = err(std::string("same types"));
  Result<void, int> d = err(3);
  Result<void, int> e = ok_v;
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  EXPECT_EQ(b.error(), "bad");
  EXPECT_EQ(b.value_or(7), 7);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "same types");
  EXPECT_EQ(d.error(), 3);
  EXPECT_TRUE(e.ok());
}

TEST(Clock, ManualClockMoves) {
  ManualClock c(100);
  c.advance(5);
  EXPECT_EQ(c.now_unix(), 105u);
  EXPECT_GT(system_clock()->now_unix(), 1'600'000'000u);
}

}  // namespace
}  // namespace teskal
