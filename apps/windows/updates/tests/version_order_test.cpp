#include "apps/windows/updates/version_order.hpp"

#include <gtest/gtest.h>

namespace teskal::ui::desktop {
namespace {

struct NewerCase {
  const char* offered;
  const char* running;
  bool newer;
};

TEST(VersionOrder, OfferedOnlyWhenStrictlyNewer) {
  const NewerCase cases[] = {
      {"0.1.3", "0.1.2", true},
      {"0.1.2", "0.1.2", false},
      {"0.1.1", "0.1.2", false},
      {"0.2.0", "0.1.9", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.10", "0.1.9", true},  // numbers, not text
      {"0.1.3-rc.1", "0.1.2", true},
      {"0.1.2-rc.1", "0.1.2", false},  // a pre-release ranks below its release
      {"0.1.2", "0.1.2-rc.1", true},
      // Build metadata takes no part in precedence: the same release with build metadata is not newer,
      // or the release would be offered again every six hours after it was installed.
      {"0.1.2+1", "0.1.2", false},
      {"0.1.2", "0.1.2+1", false},
      {"0.1.2+2", "0.1.2+1", false},
      {"0.1.3+1", "0.1.2", true},
      // Pre-release identifiers, in the order of semantic versioning's own example.
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.2", "1.0.0-beta", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-99999999999999999999999", "1.0.0-9", true},  // beyond 64 bits, still a number
      // Text that is not a version is never newer, whichever side it is on.
      {"v0.1.3", "0.1.2", false},
      {"0.1", "0.1.2", false},
      {"0.1.3", "garbage", false},
      {"", "0.1.2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer) << c.offered << " over " << c.running;
}

TEST(VersionOrder, ParsesOnlyStrictSemanticVersions) {
  const char* good[] = {"0.0.0", "0.1.2", "10.20.30", "1.0.0-alpha", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--",
                        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+0.build.1-rc.10000aaa-kk-0.1"};
  for (auto v : good) EXPECT_TRUE(parse_semantic_version(v)) << v;
  const char* bad[] = {"1", "1.2", "1.2.3.4", "01.1.1", "1.01.1", "1.1.01", "1.2.3-01", "1.2.3-", "1.2.3+",
                       "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.2.3-a b", "a.b.c", "-1.2.3",
                       "1.2.3\n", "99999999999999999999.0.0", "1.2.3+é"};
  for (auto v : bad) EXPECT_FALSE(parse_semantic_version(v)) << v;
  auto v = parse_semantic_version("1.2.3-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");
}

}  // namespace
}  // namespace teskal::ui::desktop
