#include "service/ids/ids.hpp"

#include <gtest/gtest.h>

namespace teskal::service::ids {
namespace {

TEST(GuidText, LowerCaseZeroPaddedGroups) {
  struct Case {
    Id128 id;
    const char* text;
  };
  const Case cases[] = {
      {kNrptRule, "1fe77449-8c2e-48d4-bbf7-20869749c1b0"},
      {{0, 1}, "00000000-0000-0000-0000-000000000001"},
      {{0x0000000100020003ull, 0x0004000000000005ull}, "00000001-0002-0003-0004-000000000005"},
      {{~0ull, ~0ull}, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(guid_text(c.id), c.text);
}

}  // namespace
}  // namespace teskal::service::ids
