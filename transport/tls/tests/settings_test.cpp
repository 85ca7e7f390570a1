#include "transport/tls/settings.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "common/rt/runtime.hpp"
#include "tools/relay/test_peers.hpp"
#include "tools/testing/netns.hpp"
#include "transport/tls/anchors.hpp"
#include "transport/tls/stream.hpp"

namespace teskal::transport::tls {
namespace {

TEST(ServerName, DnsNamesAndLiterals) {
  struct Case {
    const char* host;
    std::optional<ServerName> name;
  };
  const Case cases[] = {
      {"relay.example.net", ServerName{"relay.example.net", false}},
      {"relay-1.example.net.", ServerName{"relay-1.example.net.", false}},
      {"localhost", ServerName{"localhost", false}},
      {"10.1.2.3", ServerName{"10.1.2.3", true}},
      {"2001:db8::1", ServerName{"2001:db8::1", true}},
      {"[2001:DB8:0::1]", ServerName{"2001:db8::1", true}},
      {"", std::nullopt},
      {"bad host", std::nullopt},
      {"a..b", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"[relay.example.net]", std::nullopt},
      {"relay.example.net:443", std::nullopt},
      {"x.", ServerName{"x.", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(server_name(c.host), c.name) << c.host;
  EXPECT_TRUE(server_name(std::string(63, 'a') + ".net"));
  EXPECT_FALSE(server_name(std::string(64, 'a') + ".net"));
}

TEST(ClientConfig, BuiltInAnchors) {
  EXPECT_GT(kBuiltInAnchorCount, 100u);
  auto cfg = client_config(RootStore::built_in(), "h2");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ((*cfg)->anchor_count(), kBuiltInAnchorCount);
  EXPECT_EQ((*cfg)->alpn(), "h2");
  EXPECT_FALSE(client_config(RootStore::from_pem("not a certificate"), "h2"));
}

struct Outcome {
  bool ok = false;
  std::string error;
  std::string alpn;
  gnutls_group_t group = GNUTLS_GROUP_INVALID;
  gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;
  gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
};

Outcome handshake(const ClientConfig& cfg, std::uint16_t port, const std::string& host) {
  rt::Runtime runtime(1);
  return runtime.block_on([](const ClientConfig& c, std::uint16_t p, std::string h) -> rt::awaitable<Outcome> {
    Outcome out;
    asio::ip::tcp::socket sock(co_await rt::this_executor);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), p}, rt::use_awaitable);
    auto session = c.new_session(*server_name(h));
    if (!session) co_return Outcome{false, session.error().message};
    TlsStream tls(std::move(sock), std::move(*session));
    auto r = co_await tls.handshake();
    out.ok = r.ok();
    if (!r) out.error = r.error();
    out.alpn = tls.alpn();
    out.group = gnutls_group_get(tls.session());
    out.cipher = gnutls_cipher_get(tls.session());
    out.version = gnutls_protocol_get_version(tls.session());
    co_return out;
  }(cfg, port, host));
}

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!teskal::testing::enter_private_netns()) GTEST_SKIP() << "needs root for a private network namespace";
    ca_ = std::make_unique<relay::TestCa>();
    auto cfg = client_config(RootStore::from_pem(ca_->ca_pem()), "h2");
    ASSERT_TRUE(cfg) << cfg.error();
    config_ = std::move(*cfg);
  }

  struct Peer {
    std::unique_ptr<relay::PeerProcess> process;
    std::uint16_t port;
  };
  Peer gnutls_serv(std::vector<std::string> extra) {
    const auto port = relay::free_tcp_port();
    std::vector<std::string> argv{
        "gnutls-serv", "-p", std::to_string(port), "--x509certfile", ca_->cert(), "--x509keyfile", ca_->key(), "-a"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start(std::move(argv), port);
  }
  Peer openssl_server(std::vector<std::string> extra) {
    const auto port = relay::free_tcp_port();
    std::vector<std::string> argv{"openssl", "s_server",  "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert",   ca_->cert(), "-key",    ca_->key(),
                                  "-trace"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start(std::move(argv), port);
  }
  Peer start(std::vector<std::string> argv, std::uint16_t port) {
    Peer p{std::make_unique<relay::PeerProcess>(std::move(argv)), port};
    EXPECT_TRUE(relay::wait_for_port(port)) << p.process->output();
    return p;
  }

  std::unique_ptr<relay::TestCa> ca_;
  std::shared_ptr<const ClientConfig> config_;
};

TEST_F(RealPeers, Tls13WithOurPreferences) {
  for (int which = 0; which < 2; ++which) {
    auto peer = which == 0 ? gnutls_serv({"--alpn=h2"}) : openssl_server({"-alpn", "h2"});
    auto out = handshake(*config_, peer.port, "relay.test");
    ASSERT_TRUE(out.ok) << which << ": " << out.error << "\n" << peer.process->output();
    EXPECT_EQ(out.version, GNUTLS_TLS1_3) << which;
    EXPECT_EQ(out.alpn, "h2") << which;
    // Neither peer has the hybrid group, so X25519, our next choice, is used.
    EXPECT_EQ(out.group, GNUTLS_GROUP_X25519) << which;
    EXPECT_EQ(out.cipher, GNUTLS_CIPHER_AES_256_GCM) << which;
    if (which == 1) {
      // The ClientHello offered exactly one ALPN protocol.
      EXPECT_NE(peer.process->output().find("ALPN protocols advertised by the client: h2\n"), std::string::npos)
          << peer.process->output();
    }
  }
}

TEST_F(RealPeers, WritingToAPeerThatHasGoneIsAnErrorNotASignal) {
  auto peer = gnutls_serv({"--alpn=h2"});
  rt::Runtime runtime(1);
  auto failed = runtime.block_on([](const ClientConfig& c, Peer& p) -> rt::awaitable<bool> {
    asio::ip::tcp::socket sock(co_await rt::this_executor);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), p.port}, rt::use_awaitable);
    TlsStream tls(std::move(sock), std::move(*c.new_session(*server_name("relay.test"))));
    if (!co_await tls.handshake()) co_return false;
    p.process.reset();  // the peer ends; its socket is closed
    std::vector<std::uint8_t> chunk(16384, 0x42);
    for (int i = 0; i < 200; ++i) {
      if (!co_await tls.write_all(chunk)) co_return true;
      co_await rt::sleep(std::chrono::milliseconds(5));
    }
    co_return false;
  }(*config_, peer));
  EXPECT_TRUE(failed) << "writes kept succeeding after the peer was gone";
}

TEST_F(RealPeers, NegotiatesWhatThePeerCanDo) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    gnutls_group_t group;
    gnutls_cipher_algorithm_t cipher;
  };
  const Case cases[] = {
      {"secp384r1 only (after a retry)", {"-groups", "secp384r1"}, GNUTLS_GROUP_SECP384R1, GNUTLS_CIPHER_AES_256_GCM},
      {"secp256r1 only", {"-groups", "P-256"}, GNUTLS_GROUP_SECP256R1, GNUTLS_CIPHER_AES_256_GCM},
      {"ChaCha20 only",
       {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       GNUTLS_GROUP_X25519,
       GNUTLS_CIPHER_CHACHA20_POLY1305},
  };
  for (const auto& c : cases) {
    auto peer = openssl_server(c.server);
    auto out = handshake(*config_, peer.port, "relay.test");
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
    EXPECT_EQ(out.group, c.group) << c.name;
    EXPECT_EQ(out.cipher, c.cipher) << c.name;
  }
}

TEST_F(RealPeers, Refusals) {
  struct Case {
    const char* name;
    bool gnutls;
    std::vector<std::string> server;
    std::string host;
    const char* reason;
    bool built_in_anchors = false;
  };
  const Case cases[] = {
      {"gnutls-serv TLS 1.2 only", true, {"--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2"}, "relay.test", "alert"},
      {"openssl TLS 1.2 only", false, {"-tls1_2"}, "relay.test", "protocol version"},
      {"certificate for another name", true, {}, "other.test", "does not match"},
      {"suites outside our list", false, {"-ciphersuites", "TLS_AES_128_CCM_SHA256"}, "relay.test", "alert"},
      {"private CA against the built-in anchors", true, {}, "relay.test", "issuer is unknown", true},
  };
  auto built_in = client_config(RootStore::built_in(), "h2");
  ASSERT_TRUE(built_in);
  for (const auto& c : cases) {
    auto peer = c.gnutls ? gnutls_serv(c.server) : openssl_server(c.server);
    auto out = handshake(c.built_in_anchors ? **built_in : *config_, peer.port, c.host);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_NE(out.error.find(c.reason), std::string::npos) << c.name << ": " << out.error;
  }
}

TEST_F(RealPeers, VerifiesIpLiteralsAgainstAddressNames) {
  auto peer = gnutls_serv({"--alpn=h2"});
  EXPECT_TRUE(handshake(*config_, peer.port, "127.0.0.1").ok);
  EXPECT_TRUE(handshake(*config_, peer.port, "[127.0.0.1]").ok);
  EXPECT_FALSE(handshake(*config_, peer.port, "127.0.0.2").ok);
}

TEST_F(RealPeers, AlpnMismatch) {
  // A peer that selects nothing completes the handshake without a protocol (the transport refuses it then);
  // one that insists sends a fatal alert.
  {
    auto peer = gnutls_serv({"--alpn=http/1.1"});
    auto out = handshake(*config_, peer.port, "relay.test");
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.alpn, "");
  }
  {
    auto peer = openssl_server({});
    auto out = handshake(*config_, peer.port, "relay.test");
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.alpn, "");
  }
  {
    auto peer = gnutls_serv({"--alpn=http/1.1", "--alpn-fatal"});
    auto out = handshake(*config_, peer.port, "relay.test");
    EXPECT_FALSE(out.ok);
  }
}

}  // namespace
}  // namespace teskal::transport::tls
