#include <gtest/gtest.h>

#include "service/directory/payload.hpp"
#include "service/directory/tests/fixtures.hpp"

namespace teskal::service::directory {
namespace {

// A document around one relay (`relay`) and one issuer key (`key`), given as JSON text.
std::string doc(std::string_view relay, std::string_view key = "") {
  std::string s = R"({"schema_version":1,"serial":7,"expires_at":1800000000,"relays":[)";
  s += relay;
  s += R"(],"issuer_keys":[)";
  s += key;
  s += "]}";
  return s;
}
std::string relay_with(std::string_view endpoint) {
  std::string s = R"({"id":"se-got-001","country":"se","city":"got","hosting":"cloud_vm","endpoints":[)";
  s += endpoint;
  s += R"(],"weight":3})";
  return s;
}

TEST(Payload, ReadsAFullDocument) {
  auto text = doc(relay_with(R"({"transport":"wg","host":"a.example","port":51820,"port_range_end":51830,)"
                             R"("wg_public_key":"AAAA","addrs":["192.0.2.1","2001:db8::1"]})"),
                  R"({"key_id":"ab","public_key":"cGs=","not_after":18446744073709551615,"class":"dedicated_ip"})");
  auto d = read_directory(std::string_view(text));
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->schema_version, 1u);
  EXPECT_EQ(d->serial, 7u);
  EXPECT_EQ(d->expires_at, 1800000000u);
  ASSERT_EQ(d->relays.size(), 1u);
  const auto& r = d->relays[0];
  EXPECT_EQ(r.id, "se-got-001");
  EXPECT_EQ(r.hosting, core::Hosting::CloudVm);
  EXPECT_EQ(r.weight, 3u);
  ASSERT_EQ(r.endpoints.size(), 1u);
  const auto& e = r.endpoints[0];
  EXPECT_EQ(e.transport, core::TransportKind::Wg);
  EXPECT_EQ(e.port, 51820);
  EXPECT_EQ(e.port_range_end, 51830);
  EXPECT_EQ(e.wg_public_key, "AAAA");
  EXPECT_EQ(e.addrs, (std::vector<IpAddr>{*IpAddr::parse("192.0.2.1"), *IpAddr::parse("2001:db8::1")}));
  ASSERT_EQ(d->issuer_keys.size(), 1u);
  EXPECT_EQ(d->issuer_keys[0].not_after, UINT64_MAX);
  EXPECT_EQ(d->issuer_keys[0].token_class, core::TokenClass::DedicatedIp);
}

TEST(Payload, WrittenDocumentReadsBack) {
  auto d = testing::directory(12);
  d.relays[0].endpoints[0].port_range_end = 500;
  d.relays[1].endpoints[0].wg_public_key = "key";
  d.issuer_keys.push_back({"id", "pk", 99, core::TokenClass::Standard});
  auto back = read_directory(std::string_view(tools::dirsign::write_directory(d)));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, d);
}

TEST(Payload, ReadingRules) {
  const std::string ep = R"({"transport":"masque_h3","host":"h","port":443})";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted; else the start of the reader's message
  } cases[] = {
      {"extra member in Directory", doc("").insert(1, R"("extra":[1,2,{"a":null}],)"), ""},
      {"extra nested member in Relay",
       doc(std::string(relay_with(ep)).insert(1, R"("x":{"y":{"z":[{"w":true}]}},)")), ""},
      {"members in any order",
       R"({"issuer_keys":[],"relays":[],"expires_at":5,"serial":1,"schema_version":1})", ""},
      {"Directory as an array", R"([1,7,5,[],[]])", ""},
      {"Directory array too short", R"([1,7,5,[]])", "invalid length 4, expected struct Directory with 5 elements"},
      {"Directory array too long", R"([1,7,5,[],[],0])", "invalid length 6, expected struct Directory with 5 elements"},
      {"Relay array too short", doc(R"(["id","se","got","cloud_vm",[]])"),
       "invalid length 5, expected struct Relay with 6 elements"},
      {"Relay array of six", doc(R"(["id","se","got","cloud_vm",[],1])"), ""},
      {"Endpoint array of three", doc(relay_with(R"(["wg","h",1])")), ""},
      {"Endpoint array of two", doc(relay_with(R"(["wg","h"])")),
       "invalid length 2, expected struct Endpoint with 6 elements"},
      {"Endpoint array of seven", doc(relay_with(R"(["wg","h",1,null,null,[],0])")),
       "invalid length 7, expected struct Endpoint with 6 elements"},
      {"IssuerKey array of four", doc("", R"(["k","p",1,"standard"])"), ""},
      {"IssuerKey array of three", doc("", R"(["k","p",1])"),
       "invalid length 3, expected struct IssuerKey with 4 elements"},
      {"Serial with a capital S", R"({"schema_version":1,"Serial":1,"expires_at":5,"relays":[],"issuer_keys":[]})",
       "missing field `serial`"},
      {"serial twice", R"({"schema_version":1,"serial":1,"serial":2,"expires_at":5,"relays":[],"issuer_keys":[]})",
       "duplicate field `serial`"},
      {"serial 1.0", R"({"schema_version":1,"serial":1.0,"expires_at":5,"relays":[],"issuer_keys":[]})",
       "invalid type: floating point `1`, expected u64"},
      {"serial 1e0", R"({"schema_version":1,"serial":1e0,"expires_at":5,"relays":[],"issuer_keys":[]})",
       "invalid type: floating point"},
      {"serial as a string", R"({"schema_version":1,"serial":"1","expires_at":5,"relays":[],"issuer_keys":[]})",
       "invalid type: string \"1\", expected u64"},
      {"negative serial", R"({"schema_version":1,"serial":-1,"expires_at":5,"relays":[],"issuer_keys":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"schema_version beyond u32", R"({"schema_version":4294967296,"serial":1,"expires_at":5,"relays":[],"issuer_keys":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"port 65536", doc(relay_with(R"({"transport":"wg","host":"h","port":65536})")),
       "invalid value: integer `65536`, expected u16"},
      {"weight 4294967296",
       doc(R"({"id":"a","country":"b","city":"c","hosting":"cloud_vm","endpoints":[],"weight":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"not_after beyond u64", doc("", R"({"key_id":"k","public_key":"p","not_after":18446744073709551616,"class":"standard"})"),
       "invalid type: floating point"},
      {"port_range_end null", doc(relay_with(R"({"transport":"wg","host":"h","port":1,"port_range_end":null})")), ""},
      {"wg_public_key null", doc(relay_with(R"({"transport":"wg","host":"h","port":1,"wg_public_key":null})")), ""},
      {"addrs null", doc(relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":null})")),
       "invalid type: null, expected a sequence"},
      {"host null", doc(relay_with(R"({"transport":"wg","host":null,"port":1})")),
       "invalid type: null, expected a string"},
      {"address with a port", doc(relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":["192.0.2.1:80"]})")),
       "invalid IP address syntax"},
      {"IPv6 in brackets", doc(relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":["[2001:db8::1]"]})")),
       "invalid IP address syntax"},
      {"address as a number", doc(relay_with(R"({"transport":"wg","host":"h","port":1,"addrs":[1]})")),
       "invalid type: integer `1`, expected IP address"},
      {"transport WG", doc(relay_with(R"({"transport":"WG","host":"h","port":1})")),
       "unknown variant `WG`, expected one of `wg`, `wg_obfs`, `masque_h3`, `masque_h2`"},
      {"hosting as a number", doc(R"({"id":"a","country":"b","city":"c","hosting":0,"endpoints":[],"weight":1})"),
       "invalid type: integer `0`, expected variant identifier"},
      {"relays not an array", R"({"schema_version":1,"serial":1,"expires_at":5,"relays":{},"issuer_keys":[]})",
       "invalid type: map, expected a sequence"},
      {"relay not a record", doc("5"), "invalid type: integer `5`, expected struct Relay"},
      {"endpoint not a record", doc(relay_with("true")), "invalid type: boolean `true`, expected struct Endpoint"},
      {"issuer key not a record", doc("", "null"), "invalid type: null, expected struct IssuerKey"},
      {"document not a record", "\"x\"", "invalid type: string \"x\", expected struct Directory"},
      {"text after the document", doc("") + " {}", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(""), "byte-order mark"},
      {"ill-formed UTF-8 in a string", doc(R"({"id":"a\xFF","country":"b","city":"c","hosting":"cloud_vm","endpoints":[],"weight":1})"),
       "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = read_directory(std::string_view(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.name << ": " << r.error().message;
      EXPECT_GT(r.error().line, 0u) << c.name;
    }
  }
}

TEST(Payload, OptionalMembersTakeTheirDefaultsAndListsKeepOrder) {
  auto text = doc(relay_with(R"({"transport":"masque_h2","host":"h","port":443})") + "," +
                  relay_with(R"({"transport":"wg_obfs","host":"h2","port":1})") +
                  R"(,{"id":"z","country":"","city":"","hosting":"dedicated_ram_only","endpoints":[],"weight":0})");
  auto d = read_directory(std::string_view(text));
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  ASSERT_EQ(d->relays.size(), 3u);
  // Duplicate ids and weight 0 are the directory holder's business: all are kept, in order.
  EXPECT_EQ(d->relays[0].id, d->relays[1].id);
  EXPECT_EQ(d->relays[1].endpoints[0].transport, core::TransportKind::WgObfs);
  EXPECT_EQ(d->relays[2].weight, 0u);
  EXPECT_TRUE(d->relays[2].endpoints.empty());
  const auto& e = d->relays[0].endpoints[0];
  EXPECT_FALSE(e.port_range_end);
  EXPECT_FALSE(e.wg_public_key);
  EXPECT_TRUE(e.addrs.empty());
}

TEST(Payload, ErrorsNameTheLineAndColumn) {
  auto r = read_directory(std::string_view("{\"schema_version\":1,\n\"serial\":\"x\",\"expires_at\":5,\"relays\":[],\"issuer_keys\":[]}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_NE(r.error().to_string().find("line 2 column"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace teskal::service::directory
