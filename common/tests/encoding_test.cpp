#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/utf.hpp"

namespace teskal {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, std, url;
  } cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.std);
    EXPECT_EQ(base64url_encode(bytes(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.std), bytes(c.plain)) << c.std;
    EXPECT_EQ(base64url_decode(c.url), bytes(c.plain)) << c.url;
  }
  std::vector<std::uint8_t> all{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(all), "+/+/");
  EXPECT_EQ(base64url_encode(all), "-_-_");
}

TEST(Base64, RefusesNonCanonicalAndMalformed) {
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v=", "Zm 9v", "Zm9v\n", "-_-_", "Zg==Zg==",
                               "=Zg=", "A"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  for (std::string_view bad : {"Zg==", "Zh", "+/+/", "A"}) EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}

TEST(Base64, DecodeIntoChecksRoom) {
  std::uint8_t buf[3];
  EXPECT_EQ(base64_decode_into("Zm9v", buf), 3u);
  EXPECT_FALSE(base64_decode_into("Zm9vYg==", buf).has_value());
  EXPECT_EQ(base64_decoded_size("Zm9vYg=="), 4u);
}

TEST(Hex, RoundTripAndErrors) {
  std::vector<std::uint8_t> b{0x00, 0xab, 0x10, 0xff};
  EXPECT_EQ(hex_encode(b), "00ab10ff");
  EXPECT_EQ(hex_decode("00AB10ff"), b);
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Utf, DecodingIsStrictAndRoundTrips) {
  struct Case {
    std::string_view in;
    char32_t cp;
    std::size_t len;
    bool ok;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x9c\x93", 0x2713, 3, true},
      {"\xf0\x9d\x84\x9e", 0x1D11E, 4, true},
      {"\xc0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong '/'
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xe2\x9c", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},              // a continuation byte alone
      {"\xff", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    auto d = utf::decode_utf8(c.in, 0);
    EXPECT_EQ(d.ok, c.ok) << c.in;
    EXPECT_EQ(d.cp, c.cp) << c.in;
    EXPECT_EQ(d.len, c.len) << c.in;
    if (c.ok) {
      std::string back;
      utf::append_utf8(back, d.cp);
      EXPECT_EQ(back, c.in);
      std::u16string wide;
      utf::append_utf16(wide, d.cp);
      auto w = utf::decode_utf16(wide, 0);
      EXPECT_TRUE(w.ok);
      EXPECT_EQ(w.cp, c.cp);
      EXPECT_EQ(w.len, wide.size());
    }
  }
  EXPECT_FALSE(utf::decode_utf16(u"\xD800", 0).ok) << "a high surrogate alone";
  EXPECT_FALSE(utf::decode_utf16(u"\xDC00\xD800", 0).ok) << "a low surrogate first";
}

}  // namespace
}  // namespace teskal
