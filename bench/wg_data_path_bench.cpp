// The WireGuard engine's transport-data path (encapsulate, then decapsulate on the peer) against OpenSSL's
// raw ChaCha20-Poly1305 seal and open of the same 1420-byte packets, both on one core in the same run.

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "transport/wireguard/wg_session.hpp"

namespace {

namespace wg = teskal::transport::wireguard;

constexpr std::size_t kPacket = 1420;

// Bytes 2 and 3 hold the packet length big-endian: 1420 is 0x058c, so p[2] is 0x05 and p[3] is
// 0x8c. The rest is filler.
std::vector<std::uint8_t> ip_packet() {
  std::vector<std::uint8_t> p(kPacket, 0xa5);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  return p;
}

// The baseline. Both contexts get their key once, outside the timed loop. Each iteration then
// seals and opens one packet under a fresh nonce, so only the AEAD work is timed.
void raw_aead(benchmark::State& state) {
  unsigned char key[32] = {1, 2, 3};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, EVP_chacha20_poly1305(), key, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, EVP_chacha20_poly1305(), key, nullptr, nullptr);
  auto packet = ip_packet();
  std::vector<std::uint8_t> sealed(kPacket + 16), opened(kPacket);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    unsigned char nonce[12] = {};
    // The nonce is four zero bytes followed by the 64-bit counter in host byte order. Incrementing
    // the counter keeps nonces distinct across iterations.
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    int n = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, sealed.data(), &n, packet.data(), kPacket);
    EVP_EncryptFinal_ex(enc, sealed.data() + kPacket, &n);
    // The 16-byte tag goes right after the ciphertext, which is why sealed holds kPacket + 16
    // bytes.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kPacket);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), kPacket);
    // The tag has to be set before the final call, since that call checks it and returns something
    // other than 1 on a mismatch.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kPacket);
    if (EVP_DecryptFinal_ex(dec, opened.data() + kPacket, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

// Two sessions built from fresh random keys, each holding the other's public key. The constructor
// completes a handshake between them, so the timed loop sees only transport data.
struct Pair {
  std::unique_ptr<wg::Session> device, relay;
  std::vector<std::uint8_t> device_addr{10, 0, 0, 2}, relay_addr{10, 0, 0, 1};
  wg::Instant now{std::chrono::seconds(100)};

  Pair() {
    wg::Key ka, kb;
    wg::os_random(ka.span());
    wg::os_random(kb.span());
    device = make(ka, kb);
    relay = make(kb, ka);
    std::array<std::uint8_t, wg::kMaxControlSize> out{};
    // The action's bytes are copied into d before decapsulate is handed the same out buffer to
    // write its reply into.
    auto step = [&](wg::Session& to, wg::Action a, const std::vector<std::uint8_t>& from) {
      std::vector<std::uint8_t> d(a.data.begin(), a.data.end());
      return to.decapsulate(*wg::classify(d), from, now, out);
    };
    auto init = device->force_handshake(now, out);
    auto resp = step(*relay, init, device_addr);
    auto keepalive = step(*device, resp, relay_addr);
    // The relay also takes the device's keepalive, so both sides have finished the exchange before
    // any data is sent.
    step(*relay, keepalive, device_addr);
  }
  static std::unique_ptr<wg::Session> make(const wg::Key& own, const wg::Key& peer) {
    wg::SessionConfig c;
    c.private_key = own;
    c.peer_public = wg::x25519_public(peer);
    return std::make_unique<wg::Session>(std::move(c), wg::IndexAllocator(),
                                         wg::RateLimiter(wg::x25519_public(own), 100), wg::Instant{});
  }
};

// Each iteration encapsulates on the device and decapsulates on the relay, all at one fixed
// instant. An iteration counts only if exactly the 1420 bytes come back as a ToTunnel action.
void engine(benchmark::State& state) {
  Pair pair;
  auto packet = ip_packet();
  std::vector<std::uint8_t> wire(wg::data_message_size(kPacket));
  std::array<std::uint8_t, wg::kMaxControlSize> ctl{};
  for (auto _ : state) {
    auto a = pair.device->encapsulate(packet, pair.now, wire);
    auto p = wg::classify(a.data);
    auto b = pair.relay->decapsulate(*p, pair.device_addr, pair.now, ctl);
    if (b.kind != wg::Action::Kind::ToTunnel || b.data.size() != kPacket) state.SkipWithError("not delivered");
    benchmark::DoNotOptimize(b.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}

BENCHMARK(raw_aead)->Name("aead_seal_open_1420");
BENCHMARK(engine)->Name("wg_encap_decap_1420");

}  // namespace

int main(int argc, char** argv) {
  auto recorder = teskal::bench::run_all(argc, argv);
  // The engine's CPU time per packet goes in the denominator, so a figure of 1.0 would mean it
  // costs no more than the bare AEAD.
  teskal::bench::print_ratio("wg_data_path_vs_aead",
                             teskal::bench::ratio_of(recorder.cpu_times("aead_seal_open_1420"),
                                                     recorder.cpu_times("wg_encap_decap_1420")),
                             0.85, "CPU time");
  return 0;
}
