#include <gtest/gtest.h>

#include "core/race.hpp"

namespace teskal::core::race {
namespace {

using K = TransportKind;
using std::chrono::milliseconds;

Endpoint ep(K kind, std::string host) {
  Endpoint e;
  e.transport = kind;
  e.host = std::move(host);
  e.port = 443;
  return e;
}

const std::array<K, 3> kAll = {K::Wg, K::MasqueH3, K::MasqueH2};

TEST(Race, UsableEndpoints) {
  Relay r;
  r.endpoints = {ep(K::WgObfs, "obfs"), ep(K::Wg, "wg"), ep(K::MasqueH2, "h2"), ep(K::MasqueH3, "h3")};
  auto hosts = [](const std::vector<Endpoint>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.host);
    return out;
  };
  // wg_obfs has no transport; wg needs the device's interface; the relay's order is kept.
  EXPECT_EQ(hosts(usable_endpoints(r, kAll, true)), (std::vector<std::string>{"wg", "h2", "h3"}));
  EXPECT_EQ(hosts(usable_endpoints(r, kAll, false)), (std::vector<std::string>{"h2", "h3"}));
  const std::array<K, 1> only_h3 = {K::MasqueH3};
  EXPECT_EQ(hosts(usable_endpoints(r, only_h3, true)), (std::vector<std::string>{"h3"}));
}

TEST(Race, PicksTheFirstEndpointOfEachKindInCandidateOrder) {
  std::vector<Endpoint> usable = {ep(K::MasqueH2, "h2a"), ep(K::MasqueH3, "h3a"), ep(K::MasqueH2, "h2b"),
                                  ep(K::Wg, "wga"), ep(K::Wg, "wgb")};
  EXPECT_EQ(pick_endpoints(usable), (std::vector<Pick>{{K::Wg, 3}, {K::MasqueH3, 1}, {K::MasqueH2, 0}}));
  EXPECT_TRUE(pick_endpoints({}).empty());
}

TEST(Race, StartDelaysByPosition) {
  EXPECT_EQ(start_delay(0), milliseconds(0));
  EXPECT_EQ(start_delay(1), milliseconds(300));
  EXPECT_EQ(start_delay(2), milliseconds(800));
  EXPECT_EQ(start_delay(7), milliseconds(800));
}

TEST(Race, ExhaustedCode) {
  const auto auth = TransportError::auth_rejected();
  struct Case {
    std::vector<TransportError> errors;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, kAuthRejected},
      {{auth, auth, auth}, kAuthRejected},
      {{auth, auth, TransportError::handshake_timeout()}, kAllTransportsFailed},
      {{TransportError::io("socket: denied")}, kAllTransportsFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(exhausted_code(c.errors), c.want) << c.errors.size();
}

}  // namespace
}  // namespace teskal::core::race
