#include <gtest/gtest.h>

#include "common/encoding.hpp"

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

}  // namespace
}  // namespace teskal
