#include "service/rpc/response.hpp"

#include <gtest/gtest.h>

namespace teskal::service::rpc {
namespace {

using core::ConnState;
using core::KillSwitchMode;
using core::TransportKind;

core::Status idle_status() {
  core::Status s;
  s.state = ConnState::Idle;
  s.kill_switch = KillSwitchMode::Off;
  s.tokens_available = 3;
  return s;
}

struct Case {
  const char* what;
  Response response;
  std::string line;
};

TEST(EncodeResponse, Lines) {
  core::Status full;
  full.state = ConnState::Connected;
  full.relay_id = "";
  full.transport = TransportKind::MasqueH3;
  full.reason = "path \"changed\"\n";
  full.kill_switch = KillSwitchMode::Persistent;
  full.firewall_active = true;
  full.tokens_available = 4294967295u;

  core::DirectoryInfo dir{18446744073709551615u, {{"se-1", "SE", "Malm\xC3\xB6"}, {"de-2", "DE", "Berlin"}}, {"a", "b"}};
  core::BlindedRequest blinded{{core::TokenClass::DedicatedIp, "kid", {"bTE=", "bTI="}}};

  const std::vector<Case> cases = {
      {"status without optional members", Response::success(1u, idle_status()),
       R"({"jsonrpc":"2.0","id":1,"result":{"protocol_version":5,"state":"idle","kill_switch":"off",)"
       R"("firewall_active":false,"tokens_available":3}})"},
      {"status with every member, empty relay_id", Response::success(std::string("x"), full),
       R"({"jsonrpc":"2.0","id":"x","result":{"protocol_version":5,"state":"connected","relay_id":"",)"
       R"("transport":"masque_h3","reason":"path \"changed\"\n","kill_switch":"persistent",)"
       R"("firewall_active":true,"tokens_available":4294967295}})"},
      {"directory info", Response::success(2u, dir),
       R"({"jsonrpc":"2.0","id":2,"result":{"serial":18446744073709551615,"relays":[{"id":"se-1","country":"SE",)"
       "\"city\":\"Malm\xC3\xB6\"},{\"id\":\"de-2\",\"country\":\"DE\",\"city\":\"Berlin\"}],"
       R"("issuer_key_ids":["a","b"]}})"},
      {"empty directory info", Response::success(2u, core::DirectoryInfo{}),
       R"({"jsonrpc":"2.0","id":2,"result":{"serial":0,"relays":[],"issuer_key_ids":[]}})"},
      {"blinded request", Response::success(3u, blinded),
       R"({"jsonrpc":"2.0","id":3,"result":{"request":{"class":"dedicated_ip","key_id":"kid",)"
       R"("blinded_messages":["bTE=","bTI="]}}})"},
      {"token info", Response::success(4u, core::TokenInfo{2, 7}),
       R"({"jsonrpc":"2.0","id":4,"result":{"stored":2,"tokens_available":7}})"},
      {"wg key info", Response::success(5u, identity::WgKeyInfo{"K+/=", true}),
       R"({"jsonrpc":"2.0","id":5,"result":{"wg_public_key":"K+/=","interface_set":true}})"},
      {"largest number id", Response::failure(Id{18446744073709551615u}, kMethodNotFound, "method not found"),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"error":{"code":-32601,"message":"method not found"}})"},
      {"text id stays text", Response::failure(Id{std::string("12\"\\")}, kInvalidParams, "invalid params"),
       R"({"jsonrpc":"2.0","id":"12\"\\","error":{"code":-32602,"message":"invalid params"}})"},
      {"no id", Response::failure(std::nullopt, kNotConsoleSession, "not_console_session"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"not_console_session"}})"},
      {"control characters escaped, slash, DEL and non-ASCII not",
       Response::failure(Id{0u}, kApplicationError, "a\x1F\b\f\t\r/\x7F\xC3\xA9"),
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"error\":{\"code\":-32001,\"message\":\"a\\u001f\\b\\f\\t\\r/\x7F\xC3\xA9\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_response(c.response), c.line + "\n") << c.what;
}

TEST(EncodeResponse, EnumerationTexts) {
  const std::pair<ConnState, const char*> states[] = {
      {ConnState::Idle, "idle"},           {ConnState::Connecting, "connecting"}, {ConnState::Connected, "connected"},
      {ConnState::Reconnecting, "reconnecting"}, {ConnState::Blocking, "blocking"}, {ConnState::Failed, "failed"}};
  for (auto [st, text] : states) {
    auto s = idle_status();
    s.state = st;
    EXPECT_NE(encode_response(Response::success(1u, s)).find(std::string("\"state\":\"") + text + "\""),
              std::string::npos);
  }
  const std::pair<TransportKind, const char*> kinds[] = {{TransportKind::Wg, "wg"},
                                                         {TransportKind::WgObfs, "wg_obfs"},
                                                         {TransportKind::MasqueH3, "masque_h3"},
                                                         {TransportKind::MasqueH2, "masque_h2"}};
  for (auto [k, text] : kinds) {
    auto s = idle_status();
    s.transport = k;
    EXPECT_NE(encode_response(Response::success(1u, s)).find(std::string("\"transport\":\"") + text + "\""),
              std::string::npos);
  }
  auto s = idle_status();
  s.kill_switch = KillSwitchMode::WhileConnecting;
  EXPECT_NE(encode_response(Response::success(1u, s)).find("\"kill_switch\":\"while_connecting\""), std::string::npos);
}

TEST(EncodeNotification, StatusChanged) {
  auto s = idle_status();
  s.state = ConnState::Blocking;
  s.reason = "tunnel_lost";
  s.firewall_active = true;
  EXPECT_EQ(encode_notification(status_changed(s)),
            R"({"jsonrpc":"2.0","method":"status_changed","params":{"protocol_version":5,"state":"blocking",)"
            R"("reason":"tunnel_lost","kill_switch":"off","firewall_active":true,"tokens_available":3}})"
            "\n");
}

}  // namespace
}  // namespace teskal::service::rpc
