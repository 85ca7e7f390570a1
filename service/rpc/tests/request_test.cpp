#include "service/rpc/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace teskal::service::rpc {
namespace {

using core::KillSwitchMode;

// The reply line a request line gets, or "accepted".
std::string answer(std::string_view line) {
  auto r = decode_request(line);
  if (r) return "accepted";
  return encode_response(r.error());
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string with_params(std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
}

struct ErrorCase {
  std::string line;
  std::string reply;  // without the "\n"
};

constexpr const char* kParse = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
constexpr const char* kMissingNull = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})";
constexpr const char* kInvalidNull = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
constexpr const char* kParams1 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})";

std::string params_error(std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + std::string(message) + "\"}}";
}

TEST(DecodeRequest, RefusedLinesGetTheirReply) {
  const std::string status = R"("jsonrpc":"2.0","method":"status")";
  const std::vector<ErrorCase> cases = {
      // Not one JSON text.
      {"", kParse},
      {" \t\r ", kParse},
      {"{", kParse},
      {R"({"jsonrpc":"2.0","id":1,"method":"status"} x)", kParse},
      {R"({"jsonrpc":"2.0","id":1,"method":"status"}{})", kParse},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"status"})") + '\0', kParse},
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}", kParse},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\",\"method\":\"status\"}", kParse},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xC0\xAF\",\"method\":\"status\"}", kParse},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xED\xA0\x80\",\"method\":\"status\"}", kParse},
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"status"})", kParse},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\x01\",\"method\":\"status\"}", kParse},
      {R"({"jsonrpc":"2.0","id":01,"method":"status"})", kParse},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"status"})", kParse},
      {R"({'jsonrpc':'2.0','id':1,'method':'status'})", kParse},
      {R"({"jsonrpc":"2.0","id":1,"method":"status",})", kParse},
      {"{" + status + R"(,"id":1,"x":)" + nested(127) + "}", kParse},
      // Not an object with a method string; the id is echoed once one could be read.
      {"[]", kMissingNull},
      {R"([{"jsonrpc":"2.0","id":1,"method":"status"}])", kMissingNull},
      {"null", kMissingNull},
      {R"("status")", kMissingNull},
      {R"({"jsonrpc":"2.0","id":7})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"id":"x","method":3})", R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"missing method"}})"},
      {R"({"id":1,"method":"status","method":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"id":-1})", kMissingNull},
      // Unknown method: looked at before the id's presence and the version.
      {R"({"id":7,"method":"Status"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"method":"status "})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":1.5,"method":"status\u0000"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found"}})"},
      // No usable id: answered, never run.
      {"{" + status + "}", kInvalidNull},
      {"{" + status + R"(,"id":null})", kInvalidNull},
      {"{" + status + R"(,"id":-1})", kInvalidNull},
      {"{" + status + R"(,"id":-0})", kInvalidNull},
      {"{" + status + R"(,"id":1.5})", kInvalidNull},
      {"{" + status + R"(,"id":1e2})", kInvalidNull},
      {"{" + status + R"(,"id":true})", kInvalidNull},
      {"{" + status + R"(,"id":[1]})", kInvalidNull},
      {"{" + status + R"(,"id":{}})", kInvalidNull},
      {"{" + status + R"(,"id":18446744073709551616})", kInvalidNull},
      {"{" + status + R"(,"id":1,"id":null})", kInvalidNull},
      {"{" + status + R"(,"id":1,"jsonrpc":"1.0"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      // Version.
      {R"({"jsonrpc":"1.0","id":"a","method":"status"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"id":2,"method":"status"})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":2.0,"id":2,"method":"status"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0 ","id":2,"method":"status"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"invalid request"}})"},
      // Methods without parameters take them absent or null only.
      {with_params("status", "{}"), kParams1},
      {with_params("status", "[]"), kParams1},
      {with_params("disconnect", "0"), kParams1},
      {with_params("rotate_wg_key", R"("")"), kParams1},
      {with_params("subscribe", "false"), kParams1},
      {with_params("forget_tokens", "[null]"), kParams1},
      {with_params("wg_public_key", R"({"a":1})"), kParams1},
      // connect
      {R"({"jsonrpc":"2.0","id":1,"method":"connect"})", kParams1},
      {with_params("connect", "null"), kParams1},
      {with_params("connect", R"({"relay_id":"se-1","extra":1})"), kParams1},
      {with_params("connect", R"({"relay_id":"se-1","allow_lan":"true"})"), kParams1},
      {with_params("connect", R"({"relay_id":"se-1","kill_switch":null})"), kParams1},
      {with_params("connect", R"({"relay_id":"se-1","kill_switch":"On"})"), kParams1},
      {with_params("connect", R"({"relay_id":5})"), kParams1},
      {with_params("connect", R"({"kill_switch":"off"})"), kParams1},
      {with_params("connect", R"(["se-1","off",false,1])"), kParams1},
      {with_params("connect", R"([])"), kParams1},
      {with_params("connect", R"(["se-1",null])"), kParams1},
      {with_params("connect", R"("se-1")"), kParams1},
      {with_params("connect", R"({"relay_id":"se-1","relay_id":7})"), kParams1},
      {with_params("connect", R"({"relay_id":""})"), params_error("invalid relay_id")},
      {with_params("connect", R"({"relay_id":"Se-1"})"), params_error("invalid relay_id")},
      {with_params("connect", R"({"relay_id":"s\u00e9"})"), params_error("invalid relay_id")},
      {with_params("connect", R"({"relay_id":"se_1"})"), params_error("invalid relay_id")},
      {with_params("connect", R"({"relay_id":")" + std::string(65, 'a') + "\"}"), params_error("invalid relay_id")},
      // set_kill_switch
      {with_params("set_kill_switch", "{}"), kParams1},
      {with_params("set_kill_switch", R"({"kill_switch":"Persistent"})"), kParams1},
      {with_params("set_kill_switch", R"(["off",1])"), kParams1},
      // load_directory
      {with_params("load_directory", R"({"envelope":{"key_id":"k","payload":"p","signature":"s"}})"), kParams1},
      {with_params("load_directory", R"({"envelope":null})"), kParams1},
      {with_params("load_directory", R"({"envelope":["k","p","s"]})"), kParams1},
      {with_params("load_directory", R"({"envelope":["k","p","s","d","x"]})"), kParams1},
      {with_params("load_directory", R"({"envelope":{"key_id":"k","payload":"p","signature":"s","domain":1}})"),
       kParams1},
      {with_params("load_directory", R"({"envelope":{"key_id":"k","payload":"p","signature":"s","domain":"d"},"x":1})"),
       kParams1},
      // blind_tokens
      {with_params("blind_tokens", R"({"key_id":"k","count":-1})"), kParams1},
      {with_params("blind_tokens", R"({"key_id":"k","count":-0})"), kParams1},
      {with_params("blind_tokens", R"({"key_id":"k","count":4294967296})"), kParams1},
      {with_params("blind_tokens", R"({"key_id":"k","count":2.5})"), kParams1},
      {with_params("blind_tokens", R"({"key_id":"k","count":1e1})"), kParams1},
      {with_params("blind_tokens", R"({"key_id":"k","count":"3"})"), kParams1},
      {with_params("blind_tokens", R"({"count":3})"), kParams1},
      {with_params("blind_tokens", R"({"key_id":"k","count":0})"), params_error("count out of range")},
      {with_params("blind_tokens", R"({"key_id":"k","count":33})"), params_error("count out of range")},
      {with_params("blind_tokens", R"({"key_id":"k","count":4294967295})"), params_error("count out of range")},
      // store_tokens
      {with_params("store_tokens", R"({"key_id":"k","response":{}})"), kParams1},
      {with_params("store_tokens", R"({"key_id":"k","response":{"blind_signatures":["a",1]}})"), kParams1},
      {with_params("store_tokens", R"({"key_id":"k","response":{"blind_signatures":null}})"), kParams1},
      {with_params("store_tokens", R"({"key_id":"k","response":null})"), kParams1},
      {with_params("store_tokens", R"({"key_id":"k"})"), kParams1},
      // set_wg_interface: the form first, then the address rules in their order.
      {with_params("set_wg_interface", R"({"dns":[]})"), kParams1},
      {with_params("set_wg_interface", R"({"addresses":[1]})"), kParams1},
      {with_params("set_wg_interface", R"({"addresses":[],"dns":null})"), kParams1},
      {with_params("set_wg_interface", R"({"addresses":[],"dns":["nope"]})"), kParams1},
      {with_params("set_wg_interface", R"({"addresses":[],"dns":["[::1]"]})"), kParams1},
      {with_params("set_wg_interface", R"({"addresses":[],"dns":["10.0.0.1/32"]})"), kParams1},
      {with_params("set_wg_interface", R"({"addresses":["10.0.0.1/32","10.0.0.2/32"]})"),
       params_error("at most one address per family")},
      {with_params("set_wg_interface", R"({"addresses":["fc00::1/128","fc00::2/128"]})"),
       params_error("at most one address per family")},
      {with_params("set_wg_interface", R"({"addresses":["10.0.0.1/32","10.0.0.2/32","bad"]})"),
       params_error("invalid address")},
      {with_params("set_wg_interface", R"({"addresses":["10.0.0.1"]})"), params_error("invalid address")},
      {with_params("set_wg_interface", R"({"addresses":["10.0.0.1/33"]})"), params_error("invalid address")},
      {with_params("set_wg_interface", R"({"addresses":["0.0.0.0/0"]})"), params_error("invalid address")},
      {with_params("set_wg_interface", R"({"addresses":["[fc00::1]/128"]})"), params_error("invalid address")},
      {with_params("set_wg_interface", R"({"addresses":["10.0.0.1/32","10.0.0.2/32"],"dns":["0.0.0.0"]})"),
       params_error("at most one address per family")},
      {with_params("set_wg_interface", R"({"addresses":[],"dns":["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9"]})"),
       params_error("invalid dns")},
      {with_params("set_wg_interface", R"({"addresses":[],"dns":["0.0.0.0"]})"), params_error("invalid dns")},
      {with_params("set_wg_interface", R"({"addresses":["10.0.0.1/32"],"dns":["::"]})"), params_error("invalid dns")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.reply + "\n") << c.line;
}

TEST(DecodeRequest, IdIsEchoedAsItCame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"18446744073709551615", "18446744073709551615"},
      {"0", "0"},
      {R"("")", R"("")"},
      {R"("18446744073709551616")", R"("18446744073709551616")"},
      {R"("\u00e9\/\n\"\u001F\u007f")", "\"\xC3\xA9/\\n\\\"\\u001f\x7F\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& [id, echoed] : cases) {
    // A refused request carries the same id as an accepted one would.
    auto line = R"({"jsonrpc":"2.0","method":"connect","params":{},"id":)" + id + "}";
    EXPECT_EQ(answer(line), R"({"jsonrpc":"2.0","id":)" + echoed +
                                R"(,"error":{"code":-32602,"message":"invalid params"}})" + "\n");
  }
}

TEST(DecodeRequest, FrameSizeLimitComesFirst) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"status"})";
  std::string at_limit = head + std::string(kMaxFrame - head.size(), ' ');
  EXPECT_EQ(answer(at_limit), "accepted");
  EXPECT_EQ(answer(at_limit + " "),
            std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"frame too large"}})") + "\n");
  EXPECT_EQ(answer(std::string(kMaxFrame + 1, '{')),
            std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"frame too large"}})") + "\n");
}

TEST(DecodeRequest, NestingUpToTheLimitIsRead) {
  // The request object is the first level.
  auto line = R"({"jsonrpc":"2.0","id":1,"method":"status","x":)" + nested(126) + "}";
  EXPECT_EQ(answer(line), "accepted");
}

struct GoodCase {
  std::string line;
  Request want;
};

Request req(Id id, Call call) { return Request{std::move(id), std::move(call)}; }

TEST(DecodeRequest, AcceptedLinesGiveTheTypedCall) {
  const std::string relay64 = "0123456789-abcdefghijklmnopqrstuvwxyz-0123456789-abcdefghijklmno";
  ASSERT_EQ(relay64.size(), 64u);
  core::Signed env{"kid", "cGF5", "c2ln", "teskal/directory/v1"};
  const std::vector<GoodCase> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"status"})", req(1u, NoParams<Method::Status>{})},
      {R"({"method":"status","params":null,"id":"a","jsonrpc":"2.0","extra":[{"x":1}]})",
       req("a", NoParams<Method::Status>{})},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"status"})", req(2u, NoParams<Method::Status>{})},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope","method":"subscribe"})", req(1u, NoParams<Method::Subscribe>{})},
      {R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"method":"disconnect"})", req(1u, NoParams<Method::Disconnect>{})},
      {R"( {"jsonrpc":"2.0","id":"","method":"forget_tokens"} )" "\r", req("", NoParams<Method::ForgetTokens>{})},
      {R"({"jsonrpc":"2.0","id":1,"method":"wg_public_key"})", req(1u, NoParams<Method::WgPublicKey>{})},
      {R"({"jsonrpc":"2.0","id":1,"method":"rotate_wg_key","params":null})", req(1u, NoParams<Method::RotateWgKey>{})},
      // connect: defaults, full form, positional form, last repeat wins.
      {with_params("connect", R"({"relay_id":"se-1"})"),
       req(1u, ConnectParams{"se-1", KillSwitchMode::WhileConnecting, false})},
      {with_params("connect", R"({"allow_lan":true,"kill_switch":"persistent","relay_id":"se-1"})"),
       req(1u, ConnectParams{"se-1", KillSwitchMode::Persistent, true})},
      {with_params("connect", R"(["se-1"])"), req(1u, ConnectParams{"se-1", KillSwitchMode::WhileConnecting, false})},
      {with_params("connect", R"(["se-1","off",true])"), req(1u, ConnectParams{"se-1", KillSwitchMode::Off, true})},
      {with_params("connect", R"({"relay_id":"se-1","kill_switch":"off","kill_switch":"persistent"})"),
       req(1u, ConnectParams{"se-1", KillSwitchMode::Persistent, false})},
      {with_params("connect", "{\"relay_id\":\"" + relay64 + "\"}"), req(1u, ConnectParams{relay64})},
      {with_params("set_kill_switch", R"({"kill_switch":"off"})"), req(1u, SetKillSwitchParams{KillSwitchMode::Off})},
      {with_params("set_kill_switch", R"(["persistent"])"), req(1u, SetKillSwitchParams{KillSwitchMode::Persistent})},
      // Nested records skip members they do not know.
      {with_params("load_directory",
                   R"({"envelope":{"key_id":"kid","payload":"cGF5","signature":"c2ln","domain":"teskal/directory/v1","v":2}})"),
       req(1u, LoadDirectoryParams{env})},
      {with_params("load_directory", R"([["kid","cGF5","c2ln","teskal/directory/v1"]])"),
       req(1u, LoadDirectoryParams{env})},
      {with_params("blind_tokens", R"({"key_id":"k","count":1})"), req(1u, BlindTokensParams{"k", 1})},
      {with_params("blind_tokens", R"(["k",32])"), req(1u, BlindTokensParams{"k", 32})},
      {with_params("store_tokens", R"({"key_id":"k","response":{"blind_signatures":["a","b"],"extra":null}})"),
       req(1u, StoreTokensParams{"k", {{"a", "b"}}})},
      {with_params("store_tokens", R"(["k",[[]]])"), req(1u, StoreTokensParams{"k", {}})},
      // Host bits are kept; the prefix may carry "+" and leading zeros.
      {with_params("set_wg_interface", R"({"addresses":["10.64.1.7/24","fc00:bbbb::1/+0128"],"dns":["10.64.0.1","::1"]})"),
       req(1u, WgInterfaceParams{{"10.64.1.7/24", "fc00:bbbb::1/+0128"},
                                 {*IpAddr::parse("10.64.0.1"), *IpAddr::parse("::1")}})},
      {with_params("set_wg_interface", R"({"addresses":[]})"), req(1u, WgInterfaceParams{})},
      {with_params("set_wg_interface", R"([["::ffff:10.0.0.1/96"],["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4"]])"),
       req(1u, WgInterfaceParams{{"::ffff:10.0.0.1/96"},
                                 {*IpAddr::parse("1.1.1.1"), *IpAddr::parse("1.0.0.1"), *IpAddr::parse("8.8.8.8"),
                                  *IpAddr::parse("8.8.4.4")}})},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.line);
    ASSERT_TRUE(r) << c.line << " -> " << encode_response(r.error());
    EXPECT_TRUE(*r == c.want) << c.line;
  }
}

TEST(ParseIpNetwork, TextForms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"10.0.0.1/+8", "10.0.0.1/8"},
      {"10.0.0.1/0000000000000000000000024", "10.0.0.1/24"},
      {"10.0.0.255/0", "10.0.0.255/0"},
      {"fc00::1/128", "fc00::1/128"},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1/", nullptr},
      {"10.0.0.1/+", nullptr},
      {"10.0.0.1/-1", nullptr},
      {"10.0.0.1/-", nullptr},
      {"10.0.0.1/++1", nullptr},
      {"10.0.0.1/ 8", nullptr},
      {"10.0.0.1/8 ", nullptr},
      {"10.0.0.1/33", nullptr},
      {"10.0.0.1/256", nullptr},
      {"10.0.0.1/99999999999999999999", nullptr},
      {"10.0.0.1/8/8", nullptr},
      {"010.0.0.1/8", nullptr},
      {"10.0.0/8", nullptr},
      {"fc00::1/129", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"[fc00::1]/64", nullptr},
      {"0.0.0.0/32", nullptr},
      {"::/0", nullptr},
      {"/8", nullptr},
  };
  for (const auto& c : cases) {
    auto n = parse_ip_network(c.text);
    EXPECT_EQ(n ? n->to_string() : "refused", c.want ? c.want : "refused") << c.text;
  }
}

TEST(ParseWgInterface, KeepsTheGivenOrder) {
  auto r = parse_wg_interface(WgInterfaceParams{{"fc00::2/120", "10.1.2.3/16"}, {}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].to_string(), "fc00::2/120");
  EXPECT_EQ((*r)[1].to_string(), "10.1.2.3/16");
}

}  // namespace
}  // namespace teskal::service::rpc
