#include <gtest/gtest.h>

#include "common/json.hpp"

namespace teskal::json {
namespace {

TEST(JsonParse, AcceptsAndRefuses) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n[1,2]\n", true},
      {"\"x\"", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\":1}x", false},
      {"{\"a\":1} {}", false},
      {"\xEF\xBB\xBF{}", false},           // byte-order mark
      {"\"\xff\"", false},                 // invalid UTF-8
      {"\"\\ud800\"", false},              // lone surrogate
      {"[1]\f", false},                    // form feed is not JSON white space
      {"NaN", false},
      {"01", false},
      {"\"\\u00e9\\n\"", true},
      {std::string_view("[1]\0[", 5), false},  // NUL is not an end of input
      {std::string_view("\"a\0\"", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).ok(), c.ok) << c.text;
}

TEST(JsonParse, DepthLimitCountsOutermostLevel) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(parse(ok, {.max_depth = 127}).ok());
  auto r = parse(deep, {.max_depth = 127});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonParse, KeepsOrderRepeatsAndNumberKinds) {
  auto d = parse(R"({"b":1,"a":-2,"b":3.0,"c":18446744073709551615,"d":18446744073709551616,"e":1e2,"s":"\u00e9"})");
  ASSERT_TRUE(d.ok());
  auto root = d->root();
  ASSERT_EQ(root.size(), 7u);
  EXPECT_EQ(root.key_at(0), "b");
  EXPECT_EQ(root.key_at(1), "a");
  EXPECT_EQ(root.find("b")->kind(), Kind::Uint);
  EXPECT_EQ(root.find_last("b")->kind(), Kind::Float);
  EXPECT_EQ(root.find("a")->as_int(), -2);
  EXPECT_EQ(root.find("c")->as_uint(), 18446744073709551615u);
  EXPECT_EQ(root.find("d")->kind(), Kind::Float);
  EXPECT_EQ(root.find("e")->kind(), Kind::Float);
  EXPECT_EQ(root.find("s")->as_string(), "\xc3\xa9");
  auto z = parse("[-0,0]");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->root().at(0).kind(), Kind::Int);
  EXPECT_EQ(z->root().at(1).kind(), Kind::Uint);
  EXPECT_FALSE(root.find("B").has_value());
}

TEST(JsonParse, ErrorsCarryLineAndColumn) {
  auto r = parse("{\n  \"a\": 1,\n  \"b\": x\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 3u);
  auto d = parse("{\n  \"a\": \"text\"\n}");
  ASSERT_TRUE(d.ok());
  auto e = invalid_type(*d->root().find("a"), "u64");
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.message, "invalid type: string \"text\", expected u64");
}

TEST(JsonTyped, UintWidthsAndKinds) {
  auto d = parse(R"([65535, 65536, -1, 1.0, "1", 4294967295, null])");
  ASSERT_TRUE(d.ok());
  auto v = d->root();
  EXPECT_TRUE(read_uint(v.at(0), 0xFFFF, "u16").ok());
  EXPECT_FALSE(read_uint(v.at(1), 0xFFFF, "u16").ok());
  EXPECT_FALSE(read_uint(v.at(2), 0xFFFF, "u16").ok());
  EXPECT_FALSE(read_uint(v.at(3), 0xFFFF, "u16").ok());
  EXPECT_FALSE(read_uint(v.at(4), 0xFFFF, "u16").ok());
  EXPECT_TRUE(read_uint(v.at(5), 0xFFFFFFFF, "u32").ok());
  EXPECT_EQ(read_uint(v.at(6), 1, "u32").error().message, "invalid type: null, expected u32");
}

TEST(JsonTyped, EnumsByExactName) {
  static constexpr std::string_view kNames[] = {"wg", "wg_obfs"};
  auto d = parse(R"(["wg_obfs","WG",3])");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*read_enum(d->root().at(0), kNames), 1u);
  EXPECT_EQ(read_enum(d->root().at(1), kNames).error().message, "unknown variant `WG`, expected `wg` or `wg_obfs`");
  EXPECT_FALSE(read_enum(d->root().at(2), kNames).ok());
}

TEST(JsonTyped, RecordObjectAndArrayForms) {
  static constexpr FieldSpec kFields[] = {{"transport", true}, {"host", true}, {"port", true}, {"wg", false}};
  struct Case {
    std::string_view text;
    Unknown unknown;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"host":"h","port":1,"transport":"wg"})", Unknown::Skip, nullptr},
      {R"({"host":"h","port":1,"transport":"wg","extra":{"deep":[1,{"x":null}]}})", Unknown::Skip, nullptr},
      {R"({"host":"h","port":1,"transport":"wg","extra":1})", Unknown::Refuse,
       "unknown field `extra`, expected one of `transport`, `host`, `port`, `wg`"},
      {R"({"host":"h","port":1})", Unknown::Skip, "missing field `transport`"},
      {R"({"host":"h","host":"i","port":1,"transport":"wg"})", Unknown::Skip, "duplicate field `host`"},
      {R"(["wg","h",1])", Unknown::Skip, nullptr},
      {R"(["wg","h"])", Unknown::Skip, "invalid length 2, expected struct Endpoint with 4 elements"},
      {R"(["wg","h",1,null,5])", Unknown::Skip, "invalid length 5, expected struct Endpoint with 4 elements"},
      {R"("wg")", Unknown::Skip, "invalid type: string \"wg\", expected struct Endpoint"},
  };
  for (const auto& c : cases) {
    auto d = parse(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    auto r = Record::open(d->root(), "struct Endpoint", kFields, c.unknown);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->get(1)->as_string(), "h");
      EXPECT_FALSE(r->get(3).has_value() && !r->get(3)->is_null());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(JsonTyped, LastWinsWhenAsked) {
  static constexpr FieldSpec kFields[] = {{"id", true}};
  auto d = parse(R"({"id":1,"id":2})");
  ASSERT_TRUE(d.ok());
  auto r = Record::open(d->root(), "struct R", kFields, Unknown::Skip, Repeat::LastWins);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get(0)->as_uint(), 2u);
}

TEST(JsonWriter, OrderedAndEscaped) {
  Writer w;
  w.begin_object()
      .member("z", std::string_view("a\"b\\c\n\x01\xc3\xa9"))
      .member("a", std::uint64_t{18446744073709551615u})
      .key("list")
      .begin_array()
      .value(true)
      .null()
      .value(std::int64_t{-5})
      .end_array()
      .key("o")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(w.str(), R"({"z":"a\"b\\c\n\u0001)"
                     "\xc3\xa9"
                     R"(","a":18446744073709551615,"list":[true,null,-5],"o":{}})");
}

}  // namespace
}  // namespace teskal::json
