/*
 * Checks the JSON decoders for device records. A registered device decodes from an object or an
 * array, and its credential must be a string with no control characters. A device list decodes
 * when its body is a list; records inside it that fail to decode are counted rather than failing
 * the list. A stored pairing of key and interface reads from both the object form and the array
 * form, and both give equal values.
 */
#include "apps/windows/account/device_records.hpp"

#include <gtest/gtest.h>

namespace teskal::ui::account {
namespace {

// Returns false both when the text is not JSON and when the decoder returns an error, so a test
// can assert rejection without caring which stage refused it.
template <class F>
bool decodes(F&& decode, std::string_view text) {
  auto doc = json::parse(text);
  return doc && decode(doc->root()).ok();
}

TEST(DeviceRecords, RegisteredDevice) {
  // Expects well-formed JSON; every case below is valid JSON, so any failure comes from the
  // decoder itself.
  auto decode = [](std::string_view text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc);
    return decode_registered_device(doc->root());
  };
  // The unknown field "x" is ignored rather than refused.
  auto with = decode(R"({"device_credential":"c","wg_interface":{"addresses":["10.0.0.2/32"],"dns":["10.0.0.1"]},"x":1})");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->device_credential.expose(), "c");
  ASSERT_TRUE(with->wg_interface);
  EXPECT_EQ(with->wg_interface->addresses, std::vector<std::string>{"10.0.0.2/32"});

  // Each of these decodes with no interface: an explicit null, a missing key, a one-element array,
  // and an array whose second element is null.
  for (const char* none : {R"({"device_credential":"c","wg_interface":null})", R"({"device_credential":"c"})",
                           R"(["c"])", R"(["c",null])"}) {
    auto r = decode(none);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(r->wg_interface) << none;
  }
  // Refused, in order: no credential, a non-string credential, a duplicated key, an interface
  // without "dns", a DNS entry that is not an address, a three-element array, a top-level null,
  // and credentials containing control characters.
  for (const char* bad : {R"({"wg_interface":null})", R"({"device_credential":7})",
                          R"({"device_credential":"c","device_credential":"d"})",
                          R"({"device_credential":"c","wg_interface":{"addresses":[]}})",
                          R"({"device_credential":"c","wg_interface":{"addresses":[],"dns":["1.2.3"]}})",
                          R"(["c",null,1])", "null",
                          // It goes into a header line: no control character may end or cut that line.
                          R"({"device_credential":"abc\r\nX-Injected: yes"})", R"({"device_credential":"a\nb"})",
                          R"({"device_credential":"abc\u0000def"})", R"({"device_credential":"a\tb"})",
                          R"({"device_credential":"a\u007fb"})", R"(["abc\rdef"])"}) {
    EXPECT_FALSE(decode(bad).ok()) << bad;
  }
  // Letters, digits, the punctuation shown, a space and a non-ASCII letter are all accepted in a
  // credential.
  EXPECT_TRUE(decode(R"({"device_credential":"dc_A-z0.9~+/= é"})").ok());
}

TEST(DeviceRecords, DeviceListKeepsTheRecordsThatDecode) {
  // Flattens the result into the readable keys in order, followed by the unreadable count, so one
  // comparison checks both.
  auto keys = [](std::string_view text) {
    std::vector<std::string> out;
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << text;
    auto list = decode_device_list(doc->root());
    EXPECT_TRUE(list.ok()) << text;
    if (list) {
      for (const auto& d : list->readable) out.push_back(d.wg_public_key);
      out.push_back(std::to_string(list->unreadable) + " unreadable");
    }
    return out;
  };
  // In the mixed list below, "a" (null interface), "b" (no interface), "c" (DNS "x" is not an
  // address), the bare null and "e" (wg_public_key given twice) each add one, for five in all, and
  // only "d" is kept.
  EXPECT_EQ(keys(R"({"devices":[]})"), std::vector<std::string>{"0 unreadable"});
  EXPECT_EQ(keys(R"({"devices":[{"wg_public_key":"k","wg_interface":{"addresses":[],"dns":[]}}],"more":1})"),
            (std::vector<std::string>{"k", "0 unreadable"}));
  // Array form: the outer array holds the list, and each record is [key, [addresses, dns]].
  EXPECT_EQ(keys(R"([[["k",[["10.0.0.2/32"],["::1"]]]]])"), (std::vector<std::string>{"k", "0 unreadable"}));
  // Records that cannot be read are passed over; the others keep their order.
  EXPECT_EQ(keys(R"({"devices":[{"wg_public_key":"a","wg_interface":null},{"wg_public_key":"b"},)"
                 R"({"wg_public_key":"c","wg_interface":{"addresses":[],"dns":["x"]}},null,)"
                 R"({"wg_public_key":"d","wg_interface":{"addresses":[],"dns":[]}},)"
                 R"({"wg_public_key":"e","wg_public_key":"f","wg_interface":{"addresses":[],"dns":[]}}]})"),
            (std::vector<std::string>{"d", "5 unreadable"}));
  // A body that is no list at all.
  EXPECT_FALSE(decodes(decode_device_list, R"({"devices":null})"));
  // An object, a missing "devices" member and an empty top-level array fail the whole decode,
  // unlike the nested array form above, which succeeds.
  EXPECT_FALSE(decodes(decode_device_list, R"({"devices":{}})"));
  EXPECT_FALSE(decodes(decode_device_list, R"({})"));
  EXPECT_FALSE(decodes(decode_device_list, R"([])"));
}

// Unlike a registered device, a stored pairing with a null or missing interface is refused
// outright instead of meaning "no interface".
TEST(DeviceRecords, StoredWgReadsBothForms) {
  auto object = parse_stored_wg(R"({"wg_public_key":"k","wg_interface":{"addresses":["a/1"],"dns":[]}})");
  auto array = parse_stored_wg(R"(["k",[["a/1"],[]]])");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_FALSE(parse_stored_wg(R"({"wg_public_key":"k","wg_interface":null})"));
  EXPECT_FALSE(parse_stored_wg("{broken"));
  EXPECT_FALSE(parse_stored_wg(R"({"wg_public_key":"k"})"));
}

}  // namespace
}  // namespace teskal::ui::account
