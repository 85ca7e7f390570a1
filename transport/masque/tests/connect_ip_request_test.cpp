#include "transport/masque/connect_ip_request.hpp"

#include <gtest/gtest.h>

namespace teskal::transport::masque {
namespace {

TEST(ConnectIpRequest, ShapeAndHeaders) {
  EXPECT_EQ(connect_ip_path(), "/.well-known/masque/ip/*/*/");
  auto r = build_connect_ip_request("relay.example.net", 443, SecretString("tok-en_1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uri(), "https://relay.example.net:443/.well-known/masque/ip/*/*/");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : r->fields()) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{":method", "CONNECT"},
                                                                      {":protocol", "connect-ip"},
                                                                      {":scheme", "https"},
                                                                      {":authority", "relay.example.net:443"},
                                                                      {":path", "/.well-known/masque/ip/*/*/"},
                                                                      {"capsule-protocol", "?1"},
                                                                      {"teskal-token", "tok-en_1"}}));
}

TEST(ConnectIpRequest, Authority) {
  struct Case {
    const char* host;
    std::optional<std::string> authority;
  };
  const Case cases[] = {
      {"relay.example.net", "relay.example.net:8443"},
      {"10.1.2.3", "10.1.2.3:8443"},
      {"2001:db8::1", "[2001:db8::1]:8443"},
      {"[2001:db8::1]", "[2001:db8::1]:8443"},
      {"[[2001:DB8:0::1]]", "[2001:db8::1]:8443"},
      {"", std::nullopt},
      {"relay example", std::nullopt},
      {"relay/x", std::nullopt},
      {"user@relay", std::nullopt},
      {"relay:1", std::nullopt},
      {"[relay.example.net]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(authority(c.host, 8443), c.authority) << c.host;

  auto bad = build_connect_ip_request("bad host", 443, SecretString("t"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TransportError::Kind::Io);
}

TEST(ConnectIpRequest, TokenMustBeAHeaderValue) {
  for (const char* tok : {"a\nb", "a\rb", "\x01", "a\x7f"}) {
    auto r = build_connect_ip_request("relay.example.net", 443, SecretString(tok));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::auth_rejected());
  }
  // A bad token is reported before a bad host.
  EXPECT_EQ(build_connect_ip_request("bad host", 443, SecretString("a\n")).error(), TransportError::auth_rejected());
  EXPECT_TRUE(build_connect_ip_request("relay.example.net", 443, SecretString("a\tb ~")));
}

TEST(ConnectIpRequest, StatusJudgement) {
  using K = TransportError::Kind;
  const std::pair<unsigned, std::optional<K>> cases[] = {
      {200, std::nullopt},    {401, K::AuthRejected}, {403, K::AuthRejected}, {405, K::AuthRejected},
      {407, K::AuthRejected}, {501, K::Unsupported},  {204, K::Unreachable},  {404, K::Unreachable},
      {500, K::Unreachable},  {503, K::Unreachable},  {100, K::Unreachable},  {402, K::Unreachable},
  };
  for (const auto& [status, kind] : cases) {
    auto r = judge_status(status);
    EXPECT_EQ(r.ok(), !kind.has_value()) << status;
    if (kind && !r) {
      EXPECT_EQ(r.error().kind, *kind) << status;
    }
  }
}

}  // namespace
}  // namespace teskal::transport::masque
