#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "platform/wfp/fwpm.hpp"
#include "platform/wfp/tests/child.hpp"
#include "platform/wfp/tests/conds.hpp"
#include "platform/wfp/tests/temp_root.hpp"

namespace teskal::platform {
namespace {

using testing::Conds;

constexpr GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSubLayer = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kLayers[] = {FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V6,
                        FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6};

class EngineTest : public ::testing::Test {
 protected:
  HANDLE open(bool dynamic, UINT32 wait_ms = 5000) {
    FWPM_SESSION0 s{};
    s.displayData.name = name_.data();
    s.flags = dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0;
    s.txnWaitTimeoutInMSec = wait_ms;
    HANDLE h = nullptr;
    EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h), ERROR_SUCCESS);
    return h;
  }
  DWORD add_provider(HANDLE h, UINT32 flags = FWPM_PROVIDER_FLAG_PERSISTENT) {
    FWPM_PROVIDER0 p{};
    p.providerKey = kProvider;
    p.displayData.name = name_.data();
    p.flags = flags;
    return FwpmProviderAdd0(h, &p, nullptr);
  }
  DWORD add_sublayer(HANDLE h, UINT32 flags = FWPM_SUBLAYER_FLAG_PERSISTENT) {
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = kSubLayer;
    s.displayData.name = name_.data();
    s.flags = flags;
    GUID provider = kProvider;
    s.providerKey = &provider;
    s.weight = 0xFFFF;
    return FwpmSubLayerAdd0(h, &s, nullptr);
  }
  void add_base(HANDLE h) {
    ASSERT_EQ(add_provider(h), ERROR_SUCCESS);
    ASSERT_EQ(add_sublayer(h), ERROR_SUCCESS);
  }
  DWORD add_filter(HANDLE h, UINT64* id, const GUID& layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4, UINT32 flags = 0,
                   Conds* conds = nullptr, UINT8 weight = 1) {
    FWPM_FILTER0 f{};
    f.displayData.name = name_.data();
    f.flags = flags;
    GUID provider = kProvider;
    f.providerKey = &provider;
    f.layerKey = layer;
    f.subLayerKey = kSubLayer;
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = weight;
    if (conds) {
      f.numFilterConditions = conds->size();
      f.filterCondition = conds->data();
    }
    f.action.type = FWP_ACTION_BLOCK;
    UINT64 ignored = 0;
    return FwpmFilterAdd0(h, &f, nullptr, id ? id : &ignored);
  }
  // Every filter of the provider on one layer, fetched `page` at a time; the sizes of the pages in `pages`.
  std::vector<UINT64> filter_ids(HANDLE h, const GUID& layer, UINT32 page = 128, std::vector<UINT32>* pages = nullptr) {
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    GUID provider = kProvider;
    t.providerKey = &provider;
    t.layerKey = layer;
    t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    t.actionMask = 0xFFFFFFFF;
    HANDLE e = nullptr;
    EXPECT_EQ(FwpmFilterCreateEnumHandle0(h, &t, &e), ERROR_SUCCESS);
    std::vector<UINT64> ids;
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 n = 0;
      EXPECT_EQ(FwpmFilterEnum0(h, e, page, &entries, &n), ERROR_SUCCESS);
      if (pages) pages->push_back(n);
      if (n == 0) break;
      for (UINT32 i = 0; i < n; ++i) ids.push_back(entries[i]->filterId);
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      EXPECT_EQ(entries, nullptr);
    }
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(h, e), ERROR_SUCCESS);
    return ids;
  }
  std::size_t count(const GUID& layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4) {
    HANDLE h = open(false);
    auto n = filter_ids(h, layer).size();
    FwpmEngineClose0(h);
    return n;
  }

  testing::TempRoot root_;
  std::u16string name_ = u"test";
};

TEST_F(EngineTest, TransactionCommitsWholeOrNotAtAll) {
  HANDLE a = open(false);
  add_base(a);

  // Aborted: nothing of it is left.
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add_filter(a, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(filter_ids(a, FWPM_LAYER_ALE_AUTH_CONNECT_V4).size(), 3u) << "the transaction sees its own changes";
  EXPECT_EQ(count(), 0u) << "others see nothing before the commit";
  ASSERT_EQ(FwpmTransactionAbort0(a), ERROR_SUCCESS);
  EXPECT_EQ(count(), 0u);

  // Committed: all of it at once.
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add_filter(a, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(a), ERROR_SUCCESS);
  EXPECT_EQ(count(), 3u);

  // A commit that fails writes nothing.
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  ASSERT_EQ(add_filter(a, nullptr), ERROR_SUCCESS);
  faults::inject("FwpmTransactionCommit0", FWP_E_TXN_ABORTED);
  EXPECT_EQ(FwpmTransactionCommit0(a), FWP_E_TXN_ABORTED);
  ASSERT_EQ(FwpmTransactionAbort0(a), ERROR_SUCCESS);
  EXPECT_EQ(count(), 3u);
  FwpmEngineClose0(a);
}

TEST_F(EngineTest, ACommitWithNothingNewLeavesTheFileAlone) {
  HANDLE a = open(false);
  add_base(a);
  const auto path = root_.path() / "wfp" / "state.json";
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode();
  ASSERT_NE(before, 0u);

  // Only what exists already, and what is not there to delete.
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  EXPECT_EQ(add_provider(a), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(add_sublayer(a), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(FwpmFilterDeleteById0(a, 12345), FWP_E_FILTER_NOT_FOUND);
  ASSERT_EQ(FwpmTransactionCommit0(a), ERROR_SUCCESS);
  EXPECT_EQ(inode(), before) << "the file was written again";

  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  ASSERT_EQ(add_filter(a, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(a), ERROR_SUCCESS);
  EXPECT_NE(inode(), before);
  EXPECT_EQ(count(), 1u);
  FwpmEngineClose0(a);
}

TEST_F(EngineTest, TransactionStateErrors) {
  HANDLE a = open(false);
  EXPECT_EQ(FwpmTransactionCommit0(a), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_EQ(FwpmTransactionAbort0(a), FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(a, 0), FWP_E_TXN_IN_PROGRESS);
  FwpmEngineClose0(a);
  EXPECT_EQ(FwpmTransactionBegin0(a, 0), ERROR_INVALID_HANDLE);
}

TEST_F(EngineTest, OneTransactionAtATimeAcrossSessions) {
  HANDLE a = open(false);
  HANDLE b = open(false, 50);
  add_base(a);
  ASSERT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(b, 0), FWP_E_TIMEOUT);
  EXPECT_EQ(add_filter(b, nullptr), FWP_E_TIMEOUT) << "a write outside a transaction waits for the lock too";
  ASSERT_EQ(FwpmTransactionCommit0(a), ERROR_SUCCESS);
  EXPECT_EQ(FwpmTransactionBegin0(b, 0), ERROR_SUCCESS);
  // Closing a session aborts its transaction and frees the lock.
  FwpmEngineClose0(b);
  EXPECT_EQ(FwpmTransactionBegin0(a, 0), ERROR_SUCCESS);
  FwpmEngineClose0(a);
}

TEST_F(EngineTest, ObjectRules) {
  HANDLE dyn = open(true);
  HANDLE h = open(false);
  // Persistent objects cannot come from a dynamic session.
  EXPECT_EQ(add_provider(dyn), FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
  EXPECT_EQ(add_sublayer(h), FWP_E_PROVIDER_NOT_FOUND);
  add_base(h);
  EXPECT_EQ(add_provider(h), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(add_sublayer(h), FWP_E_ALREADY_EXISTS);
  EXPECT_EQ(add_filter(dyn, nullptr, FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_FILTER_FLAG_PERSISTENT),
            FWP_E_DYNAMIC_SESSION_IN_PROGRESS);

  UINT64 id = 0;
  ASSERT_EQ(add_filter(dyn, &id), ERROR_SUCCESS);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(h, &kSubLayer), FWP_E_IN_USE);
  EXPECT_EQ(FwpmProviderDeleteByKey0(h, &kProvider), FWP_E_IN_USE);
  EXPECT_EQ(FwpmFilterDeleteById0(h, id), ERROR_SUCCESS) << "another session may delete it";
  EXPECT_EQ(FwpmFilterDeleteById0(h, id), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(FwpmProviderDeleteByKey0(h, &kProvider), FWP_E_IN_USE) << "the sublayer still names it";
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(h, &kSubLayer), ERROR_SUCCESS);
  EXPECT_EQ(FwpmSubLayerDeleteByKey0(h, &kSubLayer), FWP_E_SUBLAYER_NOT_FOUND);
  EXPECT_EQ(FwpmProviderDeleteByKey0(h, &kProvider), ERROR_SUCCESS);
  EXPECT_EQ(FwpmProviderDeleteByKey0(h, &kProvider), FWP_E_PROVIDER_NOT_FOUND);
  EXPECT_EQ(add_filter(h, nullptr), FWP_E_SUBLAYER_NOT_FOUND);

  // A persistent filter may not rest on a sublayer that goes away before it.
  ASSERT_EQ(add_provider(h), ERROR_SUCCESS);
  ASSERT_EQ(add_sublayer(h, 0), ERROR_SUCCESS);
  EXPECT_EQ(add_filter(h, nullptr, FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_FILTER_FLAG_PERSISTENT),
            FWP_E_LIFETIME_MISMATCH);
  FwpmEngineClose0(dyn);
  FwpmEngineClose0(h);
}

TEST_F(EngineTest, FilterValidation) {
  HANDLE h = open(false);
  add_base(h);
  struct Case {
    const char* what;
    GUID layer;
    std::function<void(Conds&)> conds;
    DWORD code;
  };
  const GUID v4 = FWPM_LAYER_ALE_AUTH_CONNECT_V4, v6 = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
  const Case cases[] = {
      {"IPv6 address on an IPv4 layer", v4, [](Conds& c) { c.array16(FWPM_CONDITION_IP_REMOTE_ADDRESS); },
       FWP_E_TYPE_MISMATCH},
      {"IPv4 address on an IPv6 layer", v6, [](Conds& c) { c.u32(FWPM_CONDITION_IP_REMOTE_ADDRESS, 1); },
       FWP_E_TYPE_MISMATCH},
      {"IPv6 network on an IPv4 layer", v4, [](Conds& c) { c.v6mask(64); }, FWP_E_TYPE_MISMATCH},
      {"port as 32 bits", v4, [](Conds& c) { c.u32(FWPM_CONDITION_IP_REMOTE_PORT, 53); }, FWP_E_TYPE_MISMATCH},
      {"protocol as 16 bits", v4, [](Conds& c) { c.u16(FWPM_CONDITION_IP_PROTOCOL, 17); }, FWP_E_TYPE_MISMATCH},
      {"range ends of different types", v4,
       [](Conds& c) { c.range16(FWPM_CONDITION_IP_REMOTE_PORT, 1, 2, FWP_UINT8); }, FWP_E_TYPE_MISMATCH},
      {"range upside down", v4, [](Conds& c) { c.range16(FWPM_CONDITION_IP_REMOTE_PORT, 9, 8); },
       FWP_E_INVALID_RANGE},
      {"range matched as equal", v4,
       [](Conds& c) { c.range16(FWPM_CONDITION_IP_REMOTE_PORT, 1, 2).with_match(FWP_MATCH_EQUAL); },
       FWP_E_MATCH_TYPE_MISMATCH},
      {"single port matched as range", v4,
       [](Conds& c) { c.u16(FWPM_CONDITION_IP_REMOTE_PORT, 1).with_match(FWP_MATCH_RANGE); },
       FWP_E_MATCH_TYPE_MISMATCH},
      {"flag match on a port", v4,
       [](Conds& c) { c.u16(FWPM_CONDITION_IP_REMOTE_PORT, 1).with_match(FWP_MATCH_FLAGS_ALL_SET); },
       FWP_E_MATCH_TYPE_MISMATCH},
      {"holes in a mask", v4, [](Conds& c) { c.v4mask(0x0A000000, 0xFF00FF00); }, FWP_E_INVALID_NET_MASK},
      {"prefix past 128", v6, [](Conds& c) { c.v6mask(129); }, FWP_E_INVALID_NET_MASK},
      {"unknown field", v4, [](Conds& c) { c.u8(kProvider, 1); }, FWP_E_CONDITION_NOT_FOUND},
      {"prefix 0 and full mask are fine", v4, [](Conds& c) { c.v4mask(0, 0).v4mask(1, 0xFFFFFFFF); },
       ERROR_SUCCESS},
      {"loopback flag", v6,
       [](Conds& c) { c.u32(FWPM_CONDITION_FLAGS, FWP_CONDITION_FLAG_IS_LOOPBACK).with_match(FWP_MATCH_FLAGS_ALL_SET); },
       ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    Conds conds;
    c.conds(conds);
    EXPECT_EQ(add_filter(h, nullptr, c.layer, 0, &conds), c.code) << c.what;
  }
  GUID unknown_layer = kProvider;
  EXPECT_EQ(add_filter(h, nullptr, unknown_layer), FWP_E_LAYER_NOT_FOUND);
  EXPECT_EQ(add_filter(h, nullptr, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 0, nullptr, 16), FWP_E_INVALID_WEIGHT);
  FWPM_FILTER0 nameless{};
  UINT64 id = 0;
  EXPECT_EQ(FwpmFilterAdd0(h, &nameless, nullptr, &id), FWP_E_NULL_DISPLAY_NAME);
  FwpmEngineClose0(h);
}

TEST_F(EngineTest, EnumerationPagesThroughTheLayerOfOneProvider) {
  HANDLE h = open(false);
  add_base(h);
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), ERROR_SUCCESS);
  std::vector<UINT64> added;
  for (int i = 0; i < 300; ++i) {
    UINT64 id = 0;
    ASSERT_EQ(add_filter(h, &id), ERROR_SUCCESS);
    added.push_back(id);
  }
  ASSERT_EQ(add_filter(h, nullptr, FWPM_LAYER_ALE_AUTH_CONNECT_V6), ERROR_SUCCESS);
  ASSERT_EQ(FwpmTransactionCommit0(h), ERROR_SUCCESS);

  std::vector<UINT32> pages;
  EXPECT_EQ(filter_ids(h, FWPM_LAYER_ALE_AUTH_CONNECT_V4, 128, &pages), added);
  EXPECT_EQ(pages, (std::vector<UINT32>{128, 128, 44, 0}));
  EXPECT_EQ(filter_ids(h, FWPM_LAYER_ALE_AUTH_CONNECT_V6).size(), 1u);
  EXPECT_EQ(filter_ids(h, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4).size(), 0u);

  // Another provider's filters are not listed.
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  GUID other = kSubLayer;
  t.providerKey = &other;
  t.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
  t.actionMask = 0xFFFFFFFF;
  HANDLE e = nullptr;
  ASSERT_EQ(FwpmFilterCreateEnumHandle0(h, &t, &e), ERROR_SUCCESS);
  FWPM_FILTER0** entries = nullptr;
  UINT32 n = 7;
  ASSERT_EQ(FwpmFilterEnum0(h, e, 128, &entries, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(h, e), ERROR_SUCCESS);
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(h, e), ERROR_INVALID_HANDLE);
  FwpmEngineClose0(h);
}

TEST_F(EngineTest, FiltersComeBackAsAdded) {
  HANDLE h = open(false);
  add_base(h);
  Conds conds;
  conds.range16(FWPM_CONDITION_IP_REMOTE_PORT, 1000, 2000).v4mask(0xAC100000, 0xFFF00000).u8(FWPM_CONDITION_IP_PROTOCOL, 6);
  UINT64 id = 0;
  ASSERT_EQ(add_filter(h, &id, FWPM_LAYER_ALE_AUTH_CONNECT_V4,
                       FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT, &conds, 12),
            ERROR_SUCCESS);
  FwpmEngineClose0(h);

  h = open(false);
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
  t.actionMask = 0xFFFFFFFF;
  HANDLE e = nullptr;
  ASSERT_EQ(FwpmFilterCreateEnumHandle0(h, &t, &e), ERROR_SUCCESS);
  FWPM_FILTER0** entries = nullptr;
  UINT32 n = 0;
  ASSERT_EQ(FwpmFilterEnum0(h, e, 10, &entries, &n), ERROR_SUCCESS);
  ASSERT_EQ(n, 1u);
  const FWPM_FILTER0& f = *entries[0];
  EXPECT_EQ(f.filterId, id);
  EXPECT_EQ(std::u16string(f.displayData.name), u"test");
  EXPECT_EQ(f.flags, FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT);
  ASSERT_NE(f.providerKey, nullptr);
  EXPECT_EQ(*f.providerKey, kProvider);
  EXPECT_EQ(f.subLayerKey, kSubLayer);
  EXPECT_EQ(f.weight.type, FWP_UINT8);
  EXPECT_EQ(f.weight.uint8, 12);
  EXPECT_EQ(f.action.type, FWP_ACTION_BLOCK);
  ASSERT_EQ(f.numFilterConditions, 3u);
  EXPECT_EQ(f.filterCondition[0].matchType, FWP_MATCH_RANGE);
  EXPECT_EQ(f.filterCondition[0].conditionValue.rangeValue->valueLow.uint16, 1000);
  EXPECT_EQ(f.filterCondition[0].conditionValue.rangeValue->valueHigh.uint16, 2000);
  EXPECT_EQ(f.filterCondition[1].conditionValue.v4AddrMask->addr, 0xAC100000u);
  EXPECT_EQ(f.filterCondition[1].conditionValue.v4AddrMask->mask, 0xFFF00000u);
  EXPECT_EQ(f.filterCondition[2].conditionValue.uint8, 6);
  FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  FwpmFilterDestroyEnumHandle0(h, e);

  FWPM_SUBLAYER0* sub = nullptr;
  ASSERT_EQ(FwpmSubLayerGetByKey0(h, &kSubLayer, &sub), ERROR_SUCCESS);
  EXPECT_EQ(sub->weight, 0xFFFF);
  EXPECT_EQ(*sub->providerKey, kProvider);
  FwpmFreeMemory0(reinterpret_cast<void**>(&sub));
  FwpmEngineClose0(h);
}

TEST_F(EngineTest, DynamicObjectsLiveAsLongAsTheirSession) {
  HANDLE base = open(false);
  add_base(base);
  FwpmEngineClose0(base);

  HANDLE dyn = open(true);
  HANDLE plain = open(false);
  ASSERT_EQ(add_filter(dyn, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(add_filter(plain, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(count(), 2u) << "a live dynamic session's filters are in force for everyone";
  FwpmEngineClose0(plain);
  EXPECT_EQ(count(), 2u) << "a non-dynamic session's objects outlive it";
  FwpmEngineClose0(dyn);
  EXPECT_EQ(count(), 1u);
}

TEST_F(EngineTest, KilledProcessLeavesPersistentObjectsOnly) {
  HANDLE base = open(false);
  add_base(base);
  FwpmEngineClose0(base);

  ASSERT_TRUE(testing::run_and_kill([&] {
    HANDLE dyn = open(true);
    HANDLE plain = open(false);
    if (add_filter(dyn, nullptr) || add_filter(plain, nullptr, FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_FILTER_FLAG_PERSISTENT))
      return false;
    // Killed in the middle of a transaction that holds the engine's lock.
    return FwpmTransactionBegin0(plain, 0) == ERROR_SUCCESS && add_filter(plain, nullptr) == ERROR_SUCCESS;
  }));

  EXPECT_EQ(count(), 1u) << "only the committed persistent filter survives";
  HANDLE h = open(false, 100);
  EXPECT_EQ(FwpmTransactionBegin0(h, 0), ERROR_SUCCESS) << "the dead process's transaction lock is gone";
  EXPECT_EQ(FwpmTransactionCommit0(h), ERROR_SUCCESS);
  FwpmEngineClose0(h);
  // The next commit purges the dead session's objects from the file too.
  auto text = fs::read_file(root_.path() / "wfp" / "state.json", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::json::parse(*text).at("filters").size(), 1u);
}

TEST_F(EngineTest, CorruptStateIsRefusedAndKept) {
  HANDLE h = open(false);
  add_base(h);
  auto path = root_.path() / "wfp" / "state.json";
  ASSERT_TRUE(fs::write_atomic(path, std::string_view("{\"version\":1,\"providers\":[")));
  EXPECT_EQ(add_filter(h, nullptr), ERROR_INVALID_DATA);
  EXPECT_EQ(FwpmTransactionBegin0(h, 0), ERROR_INVALID_DATA);
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  HANDLE e = nullptr;
  EXPECT_EQ(FwpmFilterCreateEnumHandle0(h, &t, &e), ERROR_INVALID_DATA);
  auto text = fs::read_file(path, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"version\":1,\"providers\":[");
  FwpmEngineClose0(h);
}

TEST_F(EngineTest, InjectedFaultChangesNothing) {
  HANDLE h = open(false);
  add_base(h);
  faults::inject("FwpmFilterAdd0", 0x80070005, 1, 2);
  EXPECT_EQ(add_filter(h, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(add_filter(h, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(add_filter(h, nullptr), 0x80070005u) << "the third call fails";
  EXPECT_EQ(add_filter(h, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(count(), 3u);
  faults::inject("FwpmEngineOpen0", ERROR_ACCESS_DENIED);
  HANDLE x = nullptr;
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &x), ERROR_ACCESS_DENIED);
  FwpmEngineClose0(h);
}

TEST_F(EngineTest, AppIdIsTheCanonicalPath) {
  auto file = root_.path() / "prog";
  std::ofstream(file) << "x";
  auto link = root_.path() / "link";
  std::filesystem::create_symlink(file, link);
  auto app_id = [](const std::filesystem::path& p, std::vector<UINT8>* out) {
    std::u16string wide;
    for (char c : p.string()) wide.push_back(static_cast<char16_t>(c));
    FWP_BYTE_BLOB* blob = nullptr;
    DWORD r = FwpmGetAppIdFromFileName0(wide.c_str(), &blob);
    if (r == ERROR_SUCCESS) {
      out->assign(blob->data, blob->data + blob->size);
      FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    }
    return r;
  };
  std::vector<UINT8> a, b, c;
  ASSERT_EQ(app_id(file, &a), ERROR_SUCCESS);
  ASSERT_EQ(app_id(link, &b), ERROR_SUCCESS);
  EXPECT_EQ(a, b);
  auto canonical = std::filesystem::canonical(file).string();
  ASSERT_EQ(a.size(), canonical.size() * 2 + 2);
  EXPECT_EQ(a[0], canonical[0]);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(a[a.size() - 2], 0);
  EXPECT_EQ(a.back(), 0);
  EXPECT_EQ(app_id(root_.path() / "missing", &c), 0x80070002u);
}

}  // namespace
}  // namespace teskal::platform
