#include "platform/wfp/filter_store.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace teskal::platform::wfp_store {
namespace {

constexpr UINT64 kMax = std::numeric_limits<UINT64>::max();
constexpr GUID kA = {0x01234567, 0x89ab, 0xcdef, {0, 1, 2, 3, 4, 5, 6, 0xff}};
constexpr GUID kB = {0xffffffff, 0xffff, 0x0000, {0xfe, 0, 0, 0, 0, 0, 0, 1}};

Value num_value(FWP_DATA_TYPE t, UINT64 n) {
  Value v;
  v.type = t;
  v.num = n;
  return v;
}

// One filter per kind of condition value, with the ends of each number's range.
State every_kind() {
  State s;
  s.next_filter_id = kMax;
  Provider p;
  p.key = kA;
  p.name = u"provider \u00e9\uffff";
  p.name.push_back(u'\0');
  p.data = {0x00, 0x7f, 0x80, 0xff};
  p.service_name = u"svc";
  p.flags = 0xFFFFFFFF;
  p.owner = kMax;
  s.providers.push_back(p);
  p.key = kB;
  p.service_name.reset();
  p.name.clear();
  p.data.clear();
  p.owner = 0;
  s.providers.push_back(p);

  SubLayer l;
  l.key = kB;
  l.description = u"\"quoted\" \\ line\nbreak";
  l.provider = kA;
  l.weight = 0xFFFF;
  s.sublayers.push_back(l);
  l.key = kA;
  l.provider.reset();
  l.weight = 0;
  s.sublayers.push_back(l);

  Filter f;
  f.key = kA;
  f.layer = kB;
  f.sublayer = kB;
  f.provider = kA;
  f.action = 0x1001;
  f.effective_weight = kMax;
  f.weight = num_value(FWP_UINT64, kMax);
  Value v4 = num_value(FWP_V4_ADDR_MASK, 0xFFFFFFFF);
  v4.mask = 0xFFFFFF00;
  Value v6;
  v6.type = FWP_V6_ADDR_MASK;
  v6.bytes.assign(16, 0xfd);
  v6.prefix = 128;
  Value a16;
  a16.type = FWP_BYTE_ARRAY16_TYPE;
  a16.bytes.assign(16, 0);
  Value blob;
  blob.type = FWP_BYTE_BLOB_TYPE;
  blob.bytes = {'/', 0, 'u', 's', 'r'};
  Value range;
  range.type = FWP_RANGE_TYPE;
  range.range_type = FWP_UINT16;
  range.lo = 0;
  range.hi = 65535;
  for (auto value : {num_value(FWP_UINT8, 255), num_value(FWP_UINT16, 0), num_value(FWP_UINT32, 0xFFFFFFFF),
                     num_value(FWP_UINT64, kMax), v4, v6, a16, blob, range, Value{}})
    f.conditions.push_back({kB, FWP_MATCH_RANGE, value});
  for (UINT64 id : {UINT64{1}, kMax - 1}) {
    f.id = id;
    s.filters.push_back(f);
    f.provider.reset();
    f.conditions.clear();
    f.weight = Value{};
    f.owner = 42;
  }
  return s;
}

TEST(FilterStoreText, ReadsBackAsWrittenInTheCompactOrderedForm) {
  for (const auto& [name, state] : std::vector<std::pair<const char*, State>>{{"empty", State{}}, {"every kind", every_kind()}}) {
    SCOPED_TRACE(name);
    auto text = state_text(state);
    // The same bytes the JSON library writes for the parsed text: files from either read alike.
    ASSERT_EQ(nlohmann::json::parse(text).dump(), text);
    auto back = parse_state(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == state);
    EXPECT_EQ(state_text(*back), text);
  }
}

// A stored number read into a field it does not fit (a fraction, a sign, more digits than the field holds)
// makes the file unreadable; it is never converted into some other value.
TEST(FilterStoreText, NumbersThatDoNotFitTheirFieldAreRefused) {
  using nlohmann::json;
  const json good = json::parse(state_text(every_kind()));
  struct Case {
    const char* what;
    json::json_pointer where;
    json value;
  } cases[] = {
      {"beyond 64 bits, read as a fraction", json::json_pointer("/next_filter_id"), 5.11292e19},
      {"a fraction", json::json_pointer("/filters/0/effective_weight"), 1.5},
      {"negative", json::json_pointer("/filters/0/owner"), -1},
      {"beyond a 32-bit field", json::json_pointer("/filters/0/flags"), UINT64{1} << 32},
      {"beyond a 16-bit field", json::json_pointer("/sublayers/0/weight"), 65536},
      {"beyond an 8-bit field", json::json_pointer("/filters/0/conditions/5/value/prefix"), 256},
      {"a code unit beyond 32 bits", json::json_pointer("/providers/0/name/0"), (UINT64{1} << 32) + 'A'},
      {"a version beyond 32 bits", json::json_pointer("/version"), (UINT64{1} << 32) + 1},
      {"a version as a fraction", json::json_pointer("/version"), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(good.contains(c.where));
    json bad = good;
    bad[c.where] = c.value;
    EXPECT_FALSE(parse_state(bad.dump()));
  }
}

}  // namespace
}  // namespace teskal::platform::wfp_store
