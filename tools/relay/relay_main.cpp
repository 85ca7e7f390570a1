// teskal-test-relay: the test CONNECT-IP relay as a program, for end-to-end tests and the demo.
//
//   teskal-test-relay --cert F --key F [--listen ADDR] [--h2-port P] [--h3-port P] [--tun-netns NS]
//                     [--tun-v4 A/N] [--tun-v6 A/N] [--token T]... [--issuer-key SPKI_BASE64]...
//
// Packets go into a TUN device in the named network namespace (--tun-netns), else back to their sender.
// A token is admitted when it is listed, or when it is a finished access token that one of the issuer keys
// signed. Runs until SIGTERM or SIGINT.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "service/tokens/blind_rsa.hpp"
#include "service/tokens/token_store.hpp"
#include "tools/relay/relay_core.hpp"
#include "tools/relay/relay_h2.hpp"
#include "tools/relay_h3/relay_h3.hpp"

using namespace teskal;
namespace tokens = teskal::service::tokens;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A finished token: base64url of {"class","key_id","nonce","msg_randomizer","signature"}.
bool token_verifies(std::string_view token, const std::vector<std::shared_ptr<const tokens::BlindRsaPublicKey>>& keys) {
  auto raw = base64url_decode(token);
  if (!raw) return false;
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!doc || !doc->root().is_object()) return false;
  auto text = [&](std::string_view k) -> std::optional<std::string_view> {
    auto v = doc->root().find(k);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  auto cls = text("class"), key_id = text("key_id"), nonce = text("nonce"), rand = text("msg_randomizer"),
       sig = text("signature");
  if (!cls || !key_id || !nonce || !rand || !sig) return false;
  auto token_class = core::enum_from_name<core::TokenClass>(*cls, core::kTokenClassNames);
  auto nonce_bytes = base64_decode(*nonce);
  auto rand_bytes = base64_decode(*rand);
  auto sig_bytes = base64_decode(*sig);
  if (!token_class || !nonce_bytes || !rand_bytes || !sig_bytes || rand_bytes->size() != tokens::kMsgRandomizerSize ||
      nonce_bytes->size() != tokens::kNonceSize)
    return false;
  auto msg = tokens::token_message(*token_class, *key_id,
                                   std::span<const std::uint8_t, tokens::kNonceSize>(nonce_bytes->data(), tokens::kNonceSize));
  std::span<const std::uint8_t, tokens::kMsgRandomizerSize> r(rand_bytes->data(), tokens::kMsgRandomizerSize);
  for (const auto& k : keys)
    if (k->verify(msg, r, *sig_bytes)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  relay::RelayCore::Options core_opts;
  relay::H2Relay::Options h2;
  std::uint16_t h3_port = 0;
  bool want_h2 = false, want_h3 = false;
  std::vector<std::shared_ptr<const tokens::BlindRsaPublicKey>> issuers;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--cert") h2.cert = v;
    else if (a == "--key") h2.key = v;
    else if (a == "--listen") h2.listen = v;
    else if (a == "--h2-port") { h2.port = static_cast<std::uint16_t>(std::atoi(v.c_str())); want_h2 = true; }
    else if (a == "--h3-port") { h3_port = static_cast<std::uint16_t>(std::atoi(v.c_str())); want_h3 = true; }
    else if (a == "--tun-netns") { core_opts.forward = relay::Forward::Tun; core_opts.tun_netns = v; }
    else if (a == "--tun-name") core_opts.tun_name = v;
    else if (a == "--tun-v4") core_opts.tun_v4 = *IpNetwork::parse(v);
    else if (a == "--tun-v6") core_opts.tun_v6 = *IpNetwork::parse(v);
    else if (a == "--token") core_opts.tokens.push_back(v);
    else if (a == "--issuer-key") {
      auto der = base64_decode(v);
      if (!der) {
        std::fprintf(stderr, "teskal-test-relay: issuer key is not base64\n");
        return 2;
      }
      auto key = tokens::BlindRsaPublicKey::from_spki(*der);
      if (!key) {
        std::fprintf(stderr, "teskal-test-relay: issuer key: %s\n", key.error().c_str());
        return 2;
      }
      issuers.push_back(*key);
    } else {
      std::fprintf(stderr, "teskal-test-relay: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (h2.cert.empty() || h2.key.empty() || (!want_h2 && !want_h3)) {
    std::fprintf(stderr, "usage: teskal-test-relay --cert F --key F [--h2-port P] [--h3-port P] ...\n");
    return 2;
  }
  if (!issuers.empty()) core_opts.token_check = [issuers](std::string_view t) { return token_verifies(t, issuers); };
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  relay::RelayCore core(core_opts);
  std::unique_ptr<relay::H2Relay> h2relay;
  if (want_h2) h2relay = std::make_unique<relay::H2Relay>(core, h2);
  std::unique_ptr<relay::H3Relay> h3relay;
  if (want_h3) {
    relay::H3Relay::Options h3;
    h3.cert = h2.cert;
    h3.key = h2.key;
    h3.listen = h2.listen;
    h3.port = h3_port;
    h3relay = std::make_unique<relay::H3Relay>(core, h3);
  }
  std::printf("relay ready\n");
  std::fflush(stdout);
  while (!g_stop) ::pause();
  return 0;
}
