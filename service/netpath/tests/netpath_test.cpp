#include <gtest/gtest.h>

#include "service/netpath/netpath.hpp"

namespace teskal::service::netpath {
namespace {

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

DefaultRoute row(std::uint64_t luid, std::uint32_t metric, const char* gw, std::optional<const char*> src = {}) {
  DefaultRoute r{luid, metric, ip(gw), std::nullopt};
  if (src) r.source = ip(*src);
  return r;
}

TEST(BestRoutes, PicksPerFamilyByMetricThenLuidThenOrder) {
  std::vector<DefaultRoute> rows = {
      row(7, 30, "192.0.2.1"),
      row(5, 20, "192.0.2.2", "192.0.2.50"),
      row(3, 20, "192.0.2.3"),  // equal metric, lower LUID wins
      row(9, 10, "fe80::1"),
      row(9, 10, "fe80::2"),  // full tie: the earlier row stays
  };
  auto s = best_routes(rows, std::nullopt);
  ASSERT_TRUE(s.ipv4 && s.ipv6);
  EXPECT_EQ(*s.ipv4, (PathEntry{3, ip("192.0.2.3"), std::nullopt}));
  EXPECT_EQ(*s.ipv6, (PathEntry{9, ip("fe80::1"), std::nullopt}));
}

TEST(BestRoutes, LeavesOutTheExcludedInterface) {
  // The tunnel's own default routes have the best metric but must never be chosen.
  std::vector<DefaultRoute> rows = {row(42, 1, "0.0.0.0"), row(42, 1, "::"), row(5, 50, "192.0.2.1", "192.0.2.9")};
  auto s = best_routes(rows, 42);
  ASSERT_TRUE(s.ipv4);
  EXPECT_EQ(s.ipv4->interface_luid, 5u);
  EXPECT_EQ(s.ipv4->source, ip("192.0.2.9"));
  EXPECT_FALSE(s.ipv6);
  EXPECT_EQ(best_routes({}, std::nullopt), PathSnapshot{});
}

TEST(ClassifyChange, Table) {
  const PathEntry v4a{1, ip("192.0.2.1"), ip("192.0.2.10")};
  const PathEntry v4_gw{1, ip("192.0.2.254"), ip("192.0.2.10")};
  const PathEntry v4_other_if{2, ip("192.0.2.1"), ip("192.0.2.10")};
  const PathEntry v4_other_src{1, ip("192.0.2.1"), ip("192.0.2.11")};
  const PathEntry v6a{1, ip("fe80::1"), ip("2001:db8::10")};
  struct Case {
    const char* name;
    PathSnapshot from, to;
    std::optional<PathChange> want;
  };
  const Case cases[] = {
      {"equal", {v4a, v6a}, {v4a, v6a}, std::nullopt},
      {"both empty", {}, {}, std::nullopt},
      {"nothing to v4", {}, {v4a, {}}, PathChange::Available},
      {"v4 to nothing", {v4a, {}}, {}, PathChange::Lost},
      {"gateway only", {v4a, {}}, {v4_gw, {}}, PathChange::GatewayChanged},
      {"gateway and v6 appears", {v4a, {}}, {v4_gw, v6a}, PathChange::GatewayChanged},
      {"v6 appears", {v4a, {}}, {v4a, v6a}, PathChange::Available},
      {"v6 vanishes", {v4a, v6a}, {v4a, {}}, PathChange::Changed},
      {"v6 vanishes while gateway changes", {v4a, v6a}, {v4_gw, {}}, PathChange::Changed},
      {"interface switch", {v4a, {}}, {v4_other_if, {}}, PathChange::Changed},
      {"source changes", {v4a, {}}, {v4_other_src, {}}, PathChange::Changed},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_change(c.from, c.to), c.want) << c.name;
}

}  // namespace
}  // namespace teskal::service::netpath
