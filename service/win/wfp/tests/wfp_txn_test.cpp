#include "service/win/wfp/wfp_txn.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "platform/base/platform.hpp"
#include "platform/base/process.hpp"
#include "platform/wfp/fwpm.hpp"
#include "platform/wfp/tests/temp_root.hpp"
#include "service/win/wfp/tests/plans.hpp"

namespace teskal::service::win::wfp {
namespace {

namespace pf = teskal::platform;
using testing::full_plan;
using testing::installed;
using testing::names;
using testing::PlanInput;

constexpr pf::GUID kProviderKey = {0x944523e7, 0x5bd4, 0x433c, {0xb0, 0x09, 0x9f, 0xbe, 0x2d, 0xbf, 0xf7, 0xb5}};
constexpr pf::GUID kSublayerKey = {0xda6147f2, 0xc744, 0x45f1, {0x85, 0x58, 0xf2, 0xbd, 0x16, 0x04, 0x39, 0x63}};

RelayTarget relay(const char* addr, std::uint16_t lo, std::uint16_t hi, std::uint8_t proto = 1) {
  return RelayTarget{lo, hi, *IpAddr::parse(addr), proto};
}

// A plan without relay permits, so it needs no application id.
FilterPlan small_plan(bool persistent, std::uint64_t luid = 7) {
  return full_plan(PlanInput{luid, {}, false, persistent});
}

class WfpTxnTest : public ::testing::Test {
 protected:
  // Whether the provider and the sublayer exist.
  static std::pair<bool, bool> base_objects() {
    pf::HANDLE h = nullptr;
    EXPECT_EQ(pf::FwpmEngineOpen0(nullptr, pf::RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
    pf::FWPM_PROVIDER0* p = nullptr;
    pf::FWPM_SUBLAYER0* s = nullptr;
    bool has_p = pf::FwpmProviderGetByKey0(h, &kProviderKey, &p) == 0;
    bool has_s = pf::FwpmSubLayerGetByKey0(h, &kSublayerKey, &s) == 0;
    pf::FwpmFreeMemory0(reinterpret_cast<void**>(&p));
    pf::FwpmFreeMemory0(reinterpret_cast<void**>(&s));
    pf::FwpmEngineClose0(h);
    return {has_p, has_s};
  }

  pf::testing::TempRoot root_;
};

TEST_F(WfpTxnTest, ErrorDisplay) {
  EXPECT_EQ((WfpError{"FwpmEngineOpen0", 5}).display(), "WFP call FwpmEngineOpen0 failed with 0x00000005");
  EXPECT_EQ((WfpError{"FwpmFilterAdd0", 0x80320009}).display(), "WFP call FwpmFilterAdd0 failed with 0x80320009");
}

TEST_F(WfpTxnTest, ProviderSublayerAndFilterSettings) {
  WfpTxn fw;
  ASSERT_TRUE(fw.apply_plan(small_plan(true)));

  pf::HANDLE h = nullptr;
  ASSERT_EQ(pf::FwpmEngineOpen0(nullptr, pf::RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
  pf::FWPM_PROVIDER0* p = nullptr;
  ASSERT_EQ(pf::FwpmProviderGetByKey0(h, &kProviderKey, &p), 0u);
  EXPECT_EQ(std::u16string(p->displayData.name), u"TESKAL");
  EXPECT_EQ(std::u16string(p->displayData.description), u"");
  EXPECT_EQ(p->flags, pf::FWPM_PROVIDER_FLAG_PERSISTENT);
  EXPECT_EQ(p->providerData.size, 0u);
  EXPECT_EQ(p->serviceName, nullptr);
  pf::FwpmFreeMemory0(reinterpret_cast<void**>(&p));
  pf::FWPM_SUBLAYER0* s = nullptr;
  ASSERT_EQ(pf::FwpmSubLayerGetByKey0(h, &kSublayerKey, &s), 0u);
  EXPECT_EQ(std::u16string(s->displayData.name), u"TESKAL kill switch");
  EXPECT_EQ(s->flags, pf::FWPM_SUBLAYER_FLAG_PERSISTENT);
  ASSERT_NE(s->providerKey, nullptr);
  EXPECT_EQ(*s->providerKey, kProviderKey);
  EXPECT_EQ(s->weight, 0xFFFF);
  pf::FwpmFreeMemory0(reinterpret_cast<void**>(&s));
  pf::FwpmEngineClose0(h);

  auto got = installed();
  auto plan = small_plan(true);
  ASSERT_EQ(names(got), names(plan));
  for (const auto& f : got) {
    const bool block = f.name.starts_with("teskal-block");
    EXPECT_EQ(f.block, block) << f.name;
    // Blocks are hard, so no sublayer below ours can let the traffic through again.
    EXPECT_EQ(f.flags, pf::FWPM_FILTER_FLAG_PERSISTENT | (block ? pf::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT : 0))
        << f.name;
  }
  EXPECT_EQ(got.front().weight, 15);
  EXPECT_EQ(got.back().weight, 0);

  // A plan of the other kind carries neither the persistent flag nor a clear-action-right on its permits.
  ASSERT_TRUE(fw.apply_plan(small_plan(false)));
  for (const auto& f : installed())
    EXPECT_EQ(f.flags, f.block ? pf::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT : 0u) << f.name;
}

TEST_F(WfpTxnTest, ConditionMapping) {
  auto app = app_id(*platform::current_executable());
  ASSERT_TRUE(app);
  IpNetwork wide_v4{*IpAddr::parse("10.1.2.3"), 40};
  IpNetwork wide_v6{*IpAddr::parse("2001:db8::"), 200};
  struct Case {
    const char* what;
    Layer layer;
    FilterCondition cond;
    pf::GUID field;
    pf::FWP_MATCH_TYPE match;
    std::function<void(const pf::FWP_CONDITION_VALUE0&)> check;
  };
  const Case cases[] = {
      {"interface", Layer::ConnectV4, cond::LocalInterface{0x0123456789abcdef}, pf::FWPM_CONDITION_IP_LOCAL_INTERFACE,
       pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_UINT64);
         EXPECT_EQ(*v.uint64, 0x0123456789abcdefu);
       }},
      {"loopback", Layer::RecvAcceptV6, cond::Loopback{}, pf::FWPM_CONDITION_FLAGS, pf::FWP_MATCH_FLAGS_ALL_SET,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_UINT32);
         EXPECT_EQ(v.uint32, pf::FWP_CONDITION_FLAG_IS_LOOPBACK);
       }},
      {"tcp", Layer::ConnectV4, cond::Protocol{Proto::Tcp}, pf::FWPM_CONDITION_IP_PROTOCOL, pf::FWP_MATCH_EQUAL,
       [](auto& v) { EXPECT_EQ(v.uint8, 6); }},
      {"udp", Layer::ConnectV4, cond::Protocol{Proto::Udp}, pf::FWPM_CONDITION_IP_PROTOCOL, pf::FWP_MATCH_EQUAL,
       [](auto& v) { EXPECT_EQ(v.uint8, 17); }},
      {"icmpv6", Layer::ConnectV6, cond::Protocol{Proto::Icmpv6}, pf::FWPM_CONDITION_IP_PROTOCOL, pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_UINT8);
         EXPECT_EQ(v.uint8, 58);
       }},
      {"IPv4 address in host order", Layer::ConnectV4, cond::RemoteAddress{*IpAddr::parse("192.0.2.1")},
       pf::FWPM_CONDITION_IP_REMOTE_ADDRESS, pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_UINT32);
         EXPECT_EQ(v.uint32, 0xC0000201u);
       }},
      {"IPv6 address", Layer::ConnectV6, cond::RemoteAddress{*IpAddr::parse("2001:db8::1")},
       pf::FWPM_CONDITION_IP_REMOTE_ADDRESS, pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_BYTE_ARRAY16_TYPE);
         EXPECT_EQ(v.byteArray16->byteArray16[0], 0x20);
         EXPECT_EQ(v.byteArray16->byteArray16[15], 0x01);
       }},
      {"IPv4 network", Layer::RecvAcceptV4, cond::RemoteSubnet{*IpNetwork::parse("172.16.0.0/12")},
       pf::FWPM_CONDITION_IP_REMOTE_ADDRESS, pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_V4_ADDR_MASK);
         EXPECT_EQ(v.v4AddrMask->addr, 0xAC100000u);
         EXPECT_EQ(v.v4AddrMask->mask, 0xFFF00000u);
       }},
      {"IPv4 prefix 0", Layer::ConnectV4, cond::RemoteSubnet{*IpNetwork::parse("0.0.0.0/0")},
       pf::FWPM_CONDITION_IP_REMOTE_ADDRESS, pf::FWP_MATCH_EQUAL,
       [](auto& v) { EXPECT_EQ(v.v4AddrMask->mask, 0u); }},
      {"IPv4 prefix past 32", Layer::ConnectV4, cond::RemoteSubnet{wide_v4}, pf::FWPM_CONDITION_IP_REMOTE_ADDRESS,
       pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         EXPECT_EQ(v.v4AddrMask->addr, 0x0A010203u);
         EXPECT_EQ(v.v4AddrMask->mask, 0xFFFFFFFFu);
       }},
      {"IPv6 network", Layer::ConnectV6, cond::RemoteSubnet{*IpNetwork::parse("fe80::/10")},
       pf::FWPM_CONDITION_IP_REMOTE_ADDRESS, pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_V6_ADDR_MASK);
         EXPECT_EQ(v.v6AddrMask->addr[0], 0xfe);
         EXPECT_EQ(v.v6AddrMask->addr[1], 0x80);
         EXPECT_EQ(v.v6AddrMask->prefixLength, 10);
       }},
      {"IPv6 prefix past 128", Layer::ConnectV6, cond::RemoteSubnet{wide_v6}, pf::FWPM_CONDITION_IP_REMOTE_ADDRESS,
       pf::FWP_MATCH_EQUAL, [](auto& v) { EXPECT_EQ(v.v6AddrMask->prefixLength, 128); }},
      {"one port", Layer::ConnectV4, cond::RemotePort{443, 443}, pf::FWPM_CONDITION_IP_REMOTE_PORT,
       pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_UINT16);
         EXPECT_EQ(v.uint16, 443);
       }},
      {"port range", Layer::ConnectV4, cond::RemotePort{51820, 51830}, pf::FWPM_CONDITION_IP_REMOTE_PORT,
       pf::FWP_MATCH_RANGE,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_RANGE_TYPE);
         EXPECT_EQ(v.rangeValue->valueLow.type, pf::FWP_UINT16);
         EXPECT_EQ(v.rangeValue->valueLow.uint16, 51820);
         EXPECT_EQ(v.rangeValue->valueHigh.type, pf::FWP_UINT16);
         EXPECT_EQ(v.rangeValue->valueHigh.uint16, 51830);
       }},
      {"local port", Layer::RecvAcceptV4, cond::LocalPort{68}, pf::FWPM_CONDITION_IP_LOCAL_PORT, pf::FWP_MATCH_EQUAL,
       [](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_UINT16);
         EXPECT_EQ(v.uint16, 68);
       }},
      {"application", Layer::ConnectV4, cond::AppId{}, pf::FWPM_CONDITION_ALE_APP_ID, pf::FWP_MATCH_EQUAL,
       [&](auto& v) {
         ASSERT_EQ(v.type, pf::FWP_BYTE_BLOB_TYPE);
         EXPECT_EQ(std::vector<std::uint8_t>(v.byteBlob->data, v.byteBlob->data + v.byteBlob->size), *app);
       }},
  };
  FilterPlan plan;
  for (const auto& c : cases) plan.filters.push_back(FilterSpec{{c.cond}, "teskal-permit-relay", false, c.layer, 13});
  WfpTxn fw;
  ASSERT_TRUE(fw.apply_plan(plan));
  auto got = installed();
  ASSERT_EQ(got.size(), std::size(cases));
  for (const auto& c : cases) {
    // Find the filter of this case: the platform lists by layer, keeping the order inside each.
    std::size_t index = &c - cases;
    std::size_t before = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (static_cast<int>(cases[i].layer) < static_cast<int>(c.layer) ||
          (cases[i].layer == c.layer && i < index))
        ++before;
    const auto& f = got[before];
    ASSERT_EQ(f.conditions.size(), 1u) << c.what;
    EXPECT_EQ(f.conditions[0].fieldKey, c.field) << c.what;
    EXPECT_EQ(f.conditions[0].matchType, c.match) << c.what;
    SCOPED_TRACE(c.what);
    c.check(f.conditions[0].conditionValue);
  }
}

TEST_F(WfpTxnTest, SamePlanTwiceLeavesOneCopy) {
  WfpTxn fw;
  auto plan = small_plan(false);
  ASSERT_TRUE(fw.apply_plan(plan));
  auto first = installed();
  ASSERT_TRUE(fw.apply_plan(plan));
  auto second = installed();
  EXPECT_EQ(names(second), names(plan));
  for (const auto& a : first)
    for (const auto& b : second) EXPECT_NE(a.id, b.id) << "the first copy was replaced";
  ASSERT_TRUE(fw.dynamic_slot());
  EXPECT_EQ(fw.dynamic_slot()->filters.size(), plan.filters.size());
}

TEST_F(WfpTxnTest, SwitchingBetweenDynamicAndPersistentPlans) {
  WfpTxn fw;
  ASSERT_TRUE(fw.apply_plan(small_plan(false, 1)));
  ASSERT_TRUE(fw.dynamic_slot());

  ASSERT_TRUE(fw.apply_plan(small_plan(true, 2)));
  EXPECT_FALSE(fw.dynamic_slot()) << "the dynamic session is closed after the commit";
  ASSERT_TRUE(fw.persistent_slot());
  auto got = installed();
  EXPECT_EQ(names(got), names(small_plan(true, 2)));
  for (const auto& f : got) EXPECT_TRUE(f.flags & pf::FWPM_FILTER_FLAG_PERSISTENT);
  EXPECT_EQ(*got.front().conditions[0].conditionValue.uint64, 2u);

  ASSERT_TRUE(fw.apply_plan(small_plan(false, 3)));
  EXPECT_FALSE(fw.persistent_slot());
  ASSERT_TRUE(fw.dynamic_slot());
  got = installed();
  EXPECT_EQ(names(got), names(small_plan(false, 3))) << "the persistent filters were deleted";
  for (const auto& f : got) EXPECT_FALSE(f.flags & pf::FWPM_FILTER_FLAG_PERSISTENT);
}

TEST_F(WfpTxnTest, EmptyPlanRemovesEveryObject) {
  WfpTxn fw;
  ASSERT_TRUE(fw.apply_plan(small_plan(true)));
  ASSERT_TRUE(fw.apply_plan(FilterPlan{}));
  EXPECT_TRUE(installed().empty());
  EXPECT_EQ(base_objects(), std::make_pair(false, false));
  EXPECT_TRUE(fw.clean());
  EXPECT_FALSE(fw.persistent_slot());

  // A second empty plan makes no call at all.
  pf::faults::inject("FwpmEngineOpen0", pf::ERROR_ACCESS_DENIED, -1);
  EXPECT_TRUE(fw.apply_plan(FilterPlan{}));
  pf::faults::clear();

  // A non-empty plan makes the next empty one clean up again.
  ASSERT_TRUE(fw.apply_plan(small_plan(false)));
  EXPECT_FALSE(fw.clean());
  pf::faults::inject("FwpmTransactionBegin0", pf::FWP_E_TIMEOUT);
  auto r = fw.apply_plan(FilterPlan{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WfpError{"FwpmTransactionBegin0", pf::FWP_E_TIMEOUT}));
  EXPECT_FALSE(fw.clean()) << "a failed recover leaves clean unset";
  EXPECT_FALSE(fw.dynamic_slot()) << "the sessions were closed before";
  EXPECT_TRUE(installed().empty()) << "the dynamic filters went with their session";
  EXPECT_EQ(base_objects(), std::make_pair(true, true));
  ASSERT_TRUE(fw.apply_plan(FilterPlan{})) << "so the next empty plan tries again";
  EXPECT_EQ(base_objects(), std::make_pair(false, false));
}

TEST_F(WfpTxnTest, FiltersOfAnEarlierRunAreReplacedOrRecovered) {
  {
    WfpTxn earlier;
    ASSERT_TRUE(earlier.apply_plan(small_plan(true, 1)));
  }
  ASSERT_EQ(installed().size(), small_plan(true).filters.size()) << "persistent filters outlive their service";
  {
    WfpTxn fw;
    ASSERT_TRUE(fw.apply_plan(small_plan(false, 2)));
    auto got = installed();
    EXPECT_EQ(names(got), names(small_plan(false, 2)));
    EXPECT_EQ(*got.front().conditions[0].conditionValue.uint64, 2u);
  }
  EXPECT_TRUE(installed().empty()) << "dynamic filters go with the service";

  {
    WfpTxn earlier;
    ASSERT_TRUE(earlier.apply_plan(small_plan(true, 1)));
  }
  WfpTxn fw;
  ASSERT_TRUE(fw.apply_plan(FilterPlan{}));
  EXPECT_TRUE(installed().empty());
  EXPECT_EQ(base_objects(), std::make_pair(false, false));
}

TEST_F(WfpTxnTest, FailedApplyLeavesThePreviousPlanInForce) {
  struct Case {
    const char* call;
    std::uint32_t code;
    int after;  // calls of the same function that go through first
  };
  const Case cases[] = {
      {"FwpmEngineOpen0", pf::ERROR_ACCESS_DENIED, 0},
      {"FwpmProviderAdd0", pf::FWP_E_INVALID_PARAMETER, 0},
      {"FwpmSubLayerAdd0", pf::FWP_E_INVALID_PARAMETER, 0},
      {"FwpmTransactionBegin0", pf::FWP_E_TIMEOUT, 1},
      {"FwpmFilterCreateEnumHandle0", pf::FWP_E_INVALID_PARAMETER, 2},
      {"FwpmFilterEnum0", pf::FWP_E_INVALID_PARAMETER, 3},
      {"FwpmFilterAdd0", pf::FWP_E_INVALID_PARAMETER, 5},
      {"FwpmFilterDeleteById0", pf::FWP_E_LAYER_NOT_FOUND, 4},
      {"FwpmTransactionCommit0", pf::FWP_E_TXN_ABORTED, 1},
  };
  // From a dynamic plan to another, from a persistent plan to a dynamic one, and from a dynamic plan to a
  // persistent one (which deletes nothing: the old filters go with their session after the commit).
  const std::pair<bool, bool> switches[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    for (auto [from, to] : switches) {
      if (c.call == std::string_view("FwpmFilterDeleteById0") && !from && to) continue;
      SCOPED_TRACE(std::string(c.call) + (from ? " from persistent" : " from dynamic") +
                   (to ? " to persistent" : " to dynamic"));
      pf::testing::TempRoot root;
      WfpTxn fw;
      auto before = small_plan(from, 1), next = small_plan(to, 2);
      ASSERT_TRUE(fw.apply_plan(before));
      auto in_force = installed();

      pf::faults::inject(c.call, c.code, 1, c.after);
      auto r = fw.apply_plan(next);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (WfpError{c.call, c.code}));
      pf::faults::clear();
      auto after = installed();
      ASSERT_EQ(after.size(), in_force.size());
      for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, in_force[i].id);
      const auto& slot = from ? fw.persistent_slot() : fw.dynamic_slot();
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->filters.size(), before.filters.size());

      // The next attempt goes through and leaves only the new plan.
      ASSERT_TRUE(fw.apply_plan(next));
      EXPECT_EQ(names(installed()), names(next));
      EXPECT_EQ(*installed().front().conditions[0].conditionValue.uint64, 2u);
    }
  }
}

TEST_F(WfpTxnTest, NotFoundCodesCountAsDeleted) {
  // Replacing a plan: deleting an old filter that is already gone.
  struct Case {
    std::uint32_t code;
    bool ok;
  };
  const Case cases[] = {
      {pf::FWP_E_FILTER_NOT_FOUND, true}, {pf::FWP_E_PROVIDER_NOT_FOUND, true},
      {pf::FWP_E_SUBLAYER_NOT_FOUND, true}, {pf::FWP_E_LAYER_NOT_FOUND, false},
      {pf::FWP_E_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    pf::testing::TempRoot root;
    WfpTxn fw;
    ASSERT_TRUE(fw.apply_plan(small_plan(false)));
    pf::faults::inject("FwpmFilterDeleteById0", c.code, -1);
    auto r = fw.apply_plan(small_plan(false));
    EXPECT_EQ(r.ok(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), (WfpError{"FwpmFilterDeleteById0", c.code}));
    }
  }

  // Recovering when only the provider is left.
  {
    pf::testing::TempRoot root;
    pf::HANDLE h = nullptr;
    ASSERT_EQ(pf::FwpmEngineOpen0(nullptr, pf::RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
    std::u16string name = u"TESKAL";
    pf::FWPM_PROVIDER0 p{};
    p.providerKey = kProviderKey;
    p.displayData.name = name.data();
    ASSERT_EQ(pf::FwpmProviderAdd0(h, &p, nullptr), 0u);
    pf::FwpmEngineClose0(h);
    EXPECT_TRUE(recover());
    EXPECT_EQ(base_objects(), std::make_pair(false, false));
  }

  // Other failures of the deletions abort the whole recovery.
  for (const char* call : {"FwpmFilterDeleteById0", "FwpmSubLayerDeleteByKey0", "FwpmProviderDeleteByKey0"}) {
    SCOPED_TRACE(call);
    pf::testing::TempRoot root;
    {
      WfpTxn fw;
      ASSERT_TRUE(fw.apply_plan(small_plan(true)));
    }
    pf::faults::inject(call, pf::ERROR_ACCESS_DENIED);
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (WfpError{call, pf::ERROR_ACCESS_DENIED}));
    EXPECT_EQ(installed().size(), small_plan(true).filters.size());
    EXPECT_EQ(base_objects(), std::make_pair(true, true));
  }
}

TEST_F(WfpTxnTest, RelayPermitsWithoutAnApplicationId) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  WfpTxn fw;
  ASSERT_TRUE(fw.apply_plan(small_plan(false)));
  auto in_force = installed();

  pf::faults::inject("FwpmGetAppIdFromFileName0", pf::ERROR_ACCESS_DENIED, -1);
  auto with_relay = full_plan(PlanInput{7, {relay("192.0.2.1", 443, 443)}, false, false});
  auto r = fw.apply_plan(with_relay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WfpError{"FwpmGetAppIdFromFileName0", 0x80070002}));
  auto logged = sink->find("cannot determine the service's WFP app id; relay permits refused");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, log::Level::Error);
  EXPECT_EQ(logged[0].target, "teskal_service::win::wfp");
  EXPECT_EQ(installed().size(), in_force.size());

  // Once it can be had, it is fetched and kept.
  pf::faults::clear();
  ASSERT_TRUE(fw.apply_plan(with_relay));
  pf::faults::inject("FwpmGetAppIdFromFileName0", pf::ERROR_ACCESS_DENIED, -1);
  EXPECT_TRUE(fw.apply_plan(full_plan(PlanInput{7, {relay("2001:db8::1", 443, 443)}, false, false})));
}

TEST_F(WfpTxnTest, AddFilterNeedsItsSession) {
  WinBfe bfe;
  auto r = add_filter(bfe, 3, small_plan(false).filters[0], false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WfpError{"session", 0}));
}

TEST_F(WfpTxnTest, FiltersPresent) {
  auto present = [] {
    auto r = filters_present();
    EXPECT_TRUE(r);
    return r && *r;
  };
  EXPECT_FALSE(present());
  EXPECT_TRUE(recover()) << "nothing to delete counts as success";
  ASSERT_TRUE(ensure_provider());
  EXPECT_EQ(base_objects(), std::make_pair(true, true));
  EXPECT_FALSE(present()) << "the provider and the sublayer alone are no filters";
  {
    WfpTxn fw;
    ASSERT_TRUE(fw.apply_plan(small_plan(false)));
    EXPECT_TRUE(present());
  }
  EXPECT_FALSE(present());

  pf::faults::inject("FwpmFilterEnum0", pf::FWP_E_INVALID_PARAMETER);
  auto r = filters_present();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WfpError{"FwpmFilterEnum0", pf::FWP_E_INVALID_PARAMETER}));
  pf::faults::inject("FwpmEngineOpen0", pf::ERROR_ACCESS_DENIED);
  r = filters_present();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "WFP call FwpmEngineOpen0 failed with 0x00000005");
}

TEST_F(WfpTxnTest, ApplyReportsTheDisplayText) {
  WfpTxn fw;
  pf::faults::inject("FwpmEngineOpen0", pf::ERROR_ACCESS_DENIED);
  auto r = fw.apply(small_plan(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "WFP call FwpmEngineOpen0 failed with 0x00000005");
}

}  // namespace
}  // namespace teskal::service::win::wfp
