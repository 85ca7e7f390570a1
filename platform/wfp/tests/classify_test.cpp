#include "platform/wfp/classify.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wfp/fwpm.hpp"
#include "platform/wfp/tests/conds.hpp"
#include "platform/wfp/tests/temp_root.hpp"

namespace teskal::platform::wfp {
namespace {

using testing::Conds;

constexpr GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kHigh = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kLow = {0x77777777, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Spec {
  GUID sublayer = kHigh;
  UINT8 weight = 0;
  bool block = true;
  bool hard = false;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
  std::function<void(Conds&)> conds;
  GUID layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
};

class ClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FWPM_SESSION0 s{};
    s.displayData.name = name_.data();
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h_), ERROR_SUCCESS);
    FWPM_PROVIDER0 p{};
    p.providerKey = kProvider;
    p.displayData.name = name_.data();
    ASSERT_EQ(FwpmProviderAdd0(h_, &p, nullptr), ERROR_SUCCESS);
    for (auto [key, weight] : {std::pair{kHigh, UINT16{0xFFFF}}, std::pair{kLow, UINT16{0x10}}}) {
      FWPM_SUBLAYER0 l{};
      l.subLayerKey = key;
      l.displayData.name = name_.data();
      l.weight = weight;
      ASSERT_EQ(FwpmSubLayerAdd0(h_, &l, nullptr), ERROR_SUCCESS);
    }
  }
  void TearDown() override { FwpmEngineClose0(h_); }

  std::vector<UINT64> install(const std::vector<Spec>& specs) {
    std::vector<UINT64> ids;
    for (const auto& s : specs) {
      Conds conds;
      if (s.conds) s.conds(conds);
      FWPM_FILTER0 f{};
      f.displayData.name = name_.data();
      f.flags = s.hard ? FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT : 0;
      f.layerKey = s.layer;
      f.subLayerKey = s.sublayer;
      f.weight.type = FWP_UINT8;
      f.weight.uint8 = s.weight;
      f.numFilterConditions = conds.size();
      f.filterCondition = conds.data();
      f.action.type = s.block ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
      UINT64 id = 0;
      EXPECT_EQ(FwpmFilterAdd0(h_, &f, nullptr, &id), ERROR_SUCCESS);
      ids.push_back(id);
    }
    return ids;
  }
  void remove(const std::vector<UINT64>& ids) {
    for (auto id : ids) EXPECT_EQ(FwpmFilterDeleteById0(h_, id), ERROR_SUCCESS);
  }
  static Verdict verdict(const Connection& c) {
    auto d = classify(c);
    EXPECT_TRUE(d);
    return d ? d->verdict : Verdict::Permit;
  }

  testing::TempRoot root_;
  std::u16string name_ = u"test";
  HANDLE h_ = nullptr;
};

Connection to(const char* addr, std::uint16_t port, std::uint8_t proto = 17) {
  Connection c;
  c.remote = *IpAddr::parse(addr);
  c.remote_port = port;
  c.protocol = proto;
  return c;
}

TEST_F(ClassifyTest, NothingInstalledPermits) {
  auto d = classify(to("192.0.2.1", 443));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->verdict, Verdict::Permit);
  EXPECT_EQ(d->filter_id, 0u);
}

TEST_F(ClassifyTest, ArbitrationBetweenSublayers) {
  // The high sublayer's filter, then the low one's; both match everything.
  struct Case {
    const char* what;
    Spec high, low;
    Verdict expect;
  };
  const Case cases[] = {
      {"a block below overrides a soft permit", {kHigh, 1, false}, {kLow, 1, true}, Verdict::Block},
      {"a hard permit above stands", {kHigh, 1, false, true}, {kLow, 1, true}, Verdict::Permit},
      {"a hard block above stands", {kHigh, 1, true, true}, {kLow, 1, false, true}, Verdict::Block},
      {"a hard permit below overrides a soft block", {kHigh, 1, true}, {kLow, 1, false, true}, Verdict::Permit},
      {"a soft permit below does not override a block", {kHigh, 1, true}, {kLow, 1, false}, Verdict::Block},
      {"permit and permit", {kHigh, 1, false}, {kLow, 1, false}, Verdict::Permit},
  };
  for (const auto& c : cases) {
    auto ids = install({c.high, c.low});
    EXPECT_EQ(verdict(to("192.0.2.1", 80)), c.expect) << c.what;
    remove(ids);
  }
}

TEST_F(ClassifyTest, InsideASublayerTheHeaviestMatchingFilterDecides) {
  auto ids = install({
      {kHigh, 15, false, false, [](Conds& c) { c.u8(FWPM_CONDITION_IP_PROTOCOL, 17).u16(FWPM_CONDITION_IP_REMOTE_PORT, 53); }},
      {kHigh, 12, true, true, [](Conds& c) { c.u16(FWPM_CONDITION_IP_REMOTE_PORT, 53); }},
      {kHigh, 0, true, true, nullptr},
      {kHigh, 5, false, false, [](Conds& c) { c.u16(FWPM_CONDITION_IP_REMOTE_PORT, 443); }},
      {kHigh, 5, true, false, [](Conds& c) { c.u16(FWPM_CONDITION_IP_REMOTE_PORT, 443); }},
  });
  auto d = classify(to("192.0.2.1", 53, 17));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->verdict, Verdict::Permit);
  EXPECT_EQ(d->filter_id, ids[0]);
  d = classify(to("192.0.2.1", 53, 6));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->verdict, Verdict::Block);
  EXPECT_EQ(d->filter_id, ids[1]) << "TCP misses the weight-15 filter; the weight-12 one decides";
  EXPECT_EQ(verdict(to("192.0.2.1", 80)), Verdict::Block);
  EXPECT_EQ(verdict(to("192.0.2.1", 443)), Verdict::Block) << "on a tie of weights the block comes first";
  EXPECT_EQ(verdict(to("2001:db8::1", 80)), Verdict::Permit) << "an IPv6 connection meets the IPv6 layer only";
}

TEST_F(ClassifyTest, ConditionMatching) {
  std::array<UINT8, 16> fe80{0xfe, 0x80};
  auto ids = install({
      // Conditions on one field are alternatives: TCP or UDP to 10.0.0.0/8.
      {kHigh, 15, false, false,
       [](Conds& c) { c.u8(FWPM_CONDITION_IP_PROTOCOL, 6).u8(FWPM_CONDITION_IP_PROTOCOL, 17).v4mask(0x0A000000, 0xFF000000); }},
      {kHigh, 14, false, false, [](Conds& c) { c.range16(FWPM_CONDITION_IP_REMOTE_PORT, 1000, 2000); }},
      {kHigh, 13, false, false,
       [](Conds& c) { c.u32(FWPM_CONDITION_FLAGS, FWP_CONDITION_FLAG_IS_LOOPBACK).with_match(FWP_MATCH_FLAGS_ALL_SET); }},
      {kHigh, 12, false, false, [](Conds& c) { c.u64(FWPM_CONDITION_IP_LOCAL_INTERFACE, 77); }},
      {kHigh, 11, false, false, [](Conds& c) { c.blob(FWPM_CONDITION_ALE_APP_ID, {1, 2, 3}); }},
      {kHigh, 10, false, false, [](Conds& c) { c.u16(FWPM_CONDITION_IP_LOCAL_PORT, 68); }},
      {kHigh, 0, true, true, nullptr},
      {kHigh, 15, false, false, [&](Conds& c) { c.v6mask(fe80, 10); }, FWPM_LAYER_ALE_AUTH_CONNECT_V6},
      {kHigh, 0, true, true, nullptr, FWPM_LAYER_ALE_AUTH_CONNECT_V6},
  });
  auto with = [](Connection c, const std::function<void(Connection&)>& f) {
    f(c);
    return c;
  };
  struct Case {
    const char* what;
    Connection c;
    Verdict expect;
  };
  const Case cases[] = {
      {"UDP into the network", to("10.1.2.3", 80, 17), Verdict::Permit},
      {"TCP into the network", to("10.1.2.3", 80, 6), Verdict::Permit},
      {"ICMP into the network", to("10.1.2.3", 80, 1), Verdict::Block},
      {"outside the network", to("11.0.0.1", 80, 17), Verdict::Block},
      {"lowest port of the range", to("192.0.2.1", 1000), Verdict::Permit},
      {"highest port of the range", to("192.0.2.1", 2000), Verdict::Permit},
      {"past the range", to("192.0.2.1", 2001), Verdict::Block},
      {"loopback", with(to("127.0.0.1", 1), [](auto& c) { c.loopback = true; }), Verdict::Permit},
      {"the interface", with(to("192.0.2.1", 1), [](auto& c) { c.local_interface = 77; }), Verdict::Permit},
      {"another interface", with(to("192.0.2.1", 1), [](auto& c) { c.local_interface = 78; }), Verdict::Block},
      {"the application", with(to("192.0.2.1", 1), [](auto& c) { c.app_id = {1, 2, 3}; }), Verdict::Permit},
      {"another application", with(to("192.0.2.1", 1), [](auto& c) { c.app_id = {1, 2}; }), Verdict::Block},
      {"the local port", with(to("192.0.2.1", 67), [](auto& c) { c.local_port = 68; }), Verdict::Permit},
      {"IPv6 link-local", to("fe80::1", 5), Verdict::Permit},
      {"IPv6 outside the prefix", to("fec0::1", 5), Verdict::Block},
      {"inbound meets the receive layer, which is empty",
       with(to("11.0.0.1", 80), [](auto& c) { c.direction = Direction::Inbound; }), Verdict::Permit},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.c), c.expect) << c.what;
  remove(ids);
}

}  // namespace
}  // namespace teskal::platform::wfp
