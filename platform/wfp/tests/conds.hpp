#pragma once
// Builds filter conditions for tests of the filtering-platform stand-in.

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "platform/wfp/fwpm.hpp"

namespace teskal::platform::testing {

// Owns the values that filter conditions point at.
class Conds {
 public:
  Conds& u8(const GUID& f, UINT8 v) { return add(f, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_UINT8, c.uint8 = v; }); }
  Conds& u16(const GUID& f, UINT16 v) {
    return add(f, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_UINT16, c.uint16 = v; });
  }
  Conds& u32(const GUID& f, UINT32 v) {
    return add(f, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_UINT32, c.uint32 = v; });
  }
  Conds& v4mask(UINT32 addr, UINT32 mask) {
    auto* m = &v4_.emplace_back(FWP_V4_ADDR_AND_MASK{addr, mask});
    return add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_V4_ADDR_MASK, c.v4AddrMask = m; });
  }
  Conds& v6mask(UINT8 prefix) {
    auto* m = &v6_.emplace_back();
    m->prefixLength = prefix;
    return add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_V6_ADDR_MASK, c.v6AddrMask = m; });
  }
  Conds& range16(const GUID& f, UINT16 lo, UINT16 hi, FWP_DATA_TYPE hi_type = FWP_UINT16) {
    auto* r = &ranges_.emplace_back();
    r->valueLow.type = FWP_UINT16, r->valueLow.uint16 = lo;
    r->valueHigh.type = hi_type, r->valueHigh.uint16 = hi;
    return add(f, FWP_MATCH_RANGE, [&](auto& c) { c.type = FWP_RANGE_TYPE, c.rangeValue = r; });
  }
  Conds& u64(const GUID& f, UINT64 v) {
    auto* p = &u64_.emplace_back(v);
    return add(f, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_UINT64, c.uint64 = p; });
  }
  Conds& blob(const GUID& f, std::vector<UINT8> bytes) {
    auto* b = &bytes_.emplace_back(std::move(bytes));
    auto* blob = &blobs_.emplace_back(FWP_BYTE_BLOB{static_cast<UINT32>(b->size()), b->data()});
    return add(f, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_BYTE_BLOB_TYPE, c.byteBlob = blob; });
  }
  Conds& v6mask(const std::array<UINT8, 16>& addr, UINT8 prefix) {
    auto* m = &v6_.emplace_back();
    std::copy(addr.begin(), addr.end(), m->addr);
    m->prefixLength = prefix;
    return add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_V6_ADDR_MASK, c.v6AddrMask = m; });
  }
  Conds& array16(const GUID& f) {
    auto* a = &a16_.emplace_back();
    return add(f, FWP_MATCH_EQUAL, [&](auto& c) { c.type = FWP_BYTE_ARRAY16_TYPE, c.byteArray16 = a; });
  }
  Conds& with_match(FWP_MATCH_TYPE m) {
    c_.back().matchType = m;
    return *this;
  }
  FWPM_FILTER_CONDITION0* data() { return c_.empty() ? nullptr : c_.data(); }
  UINT32 size() const { return static_cast<UINT32>(c_.size()); }

 private:
  template <class F>
  Conds& add(const GUID& f, FWP_MATCH_TYPE m, F&& set) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = f;
    c.matchType = m;
    set(c.conditionValue);
    c_.push_back(c);
    return *this;
  }
  std::vector<FWPM_FILTER_CONDITION0> c_;
  std::deque<FWP_V4_ADDR_AND_MASK> v4_;
  std::deque<FWP_V6_ADDR_AND_MASK> v6_;
  std::deque<FWP_RANGE0> ranges_;
  std::deque<FWP_BYTE_ARRAY16> a16_;
  std::deque<UINT64> u64_;
  std::deque<std::vector<UINT8>> bytes_;
  std::deque<FWP_BYTE_BLOB> blobs_;
};

}  // namespace teskal::platform::testing
