// Throughput of an HTTP/3 tunnel (our client to our test relay over loopback UDP, 1280-byte packets as QUIC
// DATAGRAM frames) beside a WireGuard tunnel on the same path, in the same run. Both far ends read in batches,
// decrypt and count; neither sends anything back but what its protocol needs.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "common/rt/runtime.hpp"
#include "common/encoding.hpp"
#include "common/rt/time.hpp"
#include "tools/relay/relay_core.hpp"
#include "tools/relay/test_peers.hpp"
#include "tools/relay_h3/relay_h3.hpp"
#include "transport/masque_h3/masque_h3.hpp"
#include "transport/masque_h3/udp_batch.hpp"
#include "transport/tls/settings.hpp"
#include "transport/wireguard/wg_session.hpp"
#include "transport/wireguard/wg.hpp"

namespace {

using namespace teskal;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPacket = 1280;
// Each iteration moves 50000 × 1280 = 64,000,000 payload bytes.
constexpr std::size_t kPackets = 50000;
// Packets in flight at most: below every queue on the way, so what is measured is delivery, not dropping.
constexpr std::uint64_t kWindow = 900;

Bytes ip_packet() {
  // Filler 0xa5, with kPacket stored big-endian in bytes 2 and 3: 1280 gives 0x05, 0x00.
  Bytes p(kPacket, 0xa5);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  return p;
}

// Sends kPackets through `tunnel` with at most kWindow not yet counted by the far end; the time until the
// far end has them all is the iteration's time.
void pump(benchmark::State& state, rt::Runtime& runtime, transport::Tunnel& tunnel,
          const std::function<std::uint64_t()>& delivered) {
  for (auto _ : state) {
    // The far end's counter runs across iterations, so each iteration counts from the value it
    // found at its start.
    const std::uint64_t base = delivered();
    const auto start = std::chrono::steady_clock::now();
    // The tunnel, the counter and the base are passed as parameters, so they live in the coroutine
    // frame rather than in a capture.
    const bool ok = runtime.block_on([](transport::Tunnel* t, const std::function<std::uint64_t()>* got,
                                        std::uint64_t from) -> rt::awaitable<bool> {
      const Bytes p = ip_packet();
      auto last_progress = std::chrono::steady_clock::now();
      std::uint64_t seen = 0;
      for (std::uint64_t sent = 0;;) {
        // Packets counted by the far end in this iteration only.
        const std::uint64_t arrived = (*got)() - from;
        if (arrived != seen) {
          seen = arrived;
          last_progress = std::chrono::steady_clock::now();
        }
        if (arrived >= kPackets) co_return true;
        // The sender stalls once the window is full, so three seconds without a new count means
        // packets were lost, not slow.
        if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(3)) co_return false;
        // For example, with 900 sent and none counted, sent - arrived = 900 is not below kWindow,
        // so the loop sleeps 50 µs.
        if (sent < kPackets && sent - arrived < kWindow) {
          // A failed send also ends the iteration as a failure, reported as lost packets.
          if (!co_await t->send(p)) co_return false;
          ++sent;
        } else {
          co_await rt::sleep(std::chrono::microseconds(50));
        }
      }
    }(&tunnel, &delivered, base));
    if (!ok) {
      state.SkipWithError("packets were lost");
      return;
    }
    // The iteration's time runs from the first send until the far end has counted all kPackets.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackets * kPacket));
}

void h3_tunnel(benchmark::State& state) {
  relay::TestCa ca;
  relay::RelayCore::Options core_options;
  core_options.tokens = {"bench-token"};
  // Discard keeps the relay from forwarding packets anywhere; it only counts them, which is what
  // `delivered` reads.
  core_options.forward = relay::Forward::Discard;
  relay::RelayCore core(core_options);
  relay::H3Relay::Options front;
  front.cert = ca.cert();
  front.key = ca.key();
  relay::H3Relay relay(core, front);
  // The client trusts only the test CA, with ALPN "h3". Without a config the benchmark is skipped.
  auto tls = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), "h3");
  if (!tls) {
    state.SkipWithError("TLS settings");
    return;
  }
  rt::Runtime runtime(2);
  transport::masque_h3::MasqueH3Transport t(*tls);
  core::Endpoint ep;
  ep.transport = core::TransportKind::MasqueH3;
  ep.host = "127.0.0.1";
  ep.port = relay.port();
  // The token must match the one the relay core admits.
  auto creds = transport::Credentials::token(SecretString(std::string("bench-token")));
  auto tunnel = runtime.block_on(t.connect(ep, creds));
  if (!tunnel) {
    state.SkipWithError(tunnel.error().display().c_str());
    return;
  }
  // Delivery is counted by the relay core, after it has received each packet from the client.
  pump(state, runtime, **tunnel, [&core] { return core.packets_from_clients(); });
  // Reports the tunnel's stream_fallback_tx statistic as a counter next to the time.
  state.counters["stream_fallback_tx"] = static_cast<double>((*tunnel)->stats().stream_fallback_tx);
  // Destroys the tunnel while the runtime and the relay are still alive.
  tunnel->reset();
}
// The name, with "/iterations:3/manual_time" appended, is the key main looks the rate up by.
BENCHMARK(h3_tunnel)->Name("h3_tunnel_1280")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

namespace wg = transport::wireguard;

// The WireGuard far end: our engine on a loopback UDP socket, answering the handshake and counting the
// packets it decrypts.
class WgSink {
 public:
  WgSink(const wg::Key& own, const wg::PublicKey& peer) {
    wg::SessionConfig c;
    c.private_key = own;
    c.peer_public = peer;
    // The session answers handshakes from the device key given as `peer`.
    session_ = std::make_unique<wg::Session>(std::move(c), wg::IndexAllocator(),
                                             wg::RateLimiter(wg::x25519_public(own), 100), now());
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 8 MiB is far above the most the window puts in flight, 900 × 1280 ≈ 1.15 MB, so a burst can
    // wait in the kernel.
    const int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_storage ss{};
    // Binds to port 0; the kernel picks the port, which is read back below.
    socklen_t len = SocketAddr{*IpAddr::parse("127.0.0.1"), 0}.to_sockaddr(ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))->port;
    // The thread starts last, after the socket and port are set.
    thread_ = std::thread([this] { serve(); });
  }
  ~WgSink() {
    // The serve loop checks stop_ at least every 20 ms, the poll timeout, so the join waits no
    // longer than that plus one batch.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t packets() const { return packets_.load(); }

 private:
  static wg::Instant now() {
    // The session's clock is the steady clock, expressed as wg::Instant.
    return std::chrono::duration_cast<wg::Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void serve() {
    transport::masque_h3::RxBatch rx;
    std::vector<std::uint8_t> pkt(transport::masque_h3::kUdpSlot);
    std::array<std::uint8_t, wg::kMaxControlSize> ctl{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      // Reads datagrams in batches until a read returns none.
      for (std::size_t n; (n = rx.read(fd_)) > 0;) {
        for (std::size_t i = 0; i < n; ++i) {
          const auto d = rx.data(i);
          // Each datagram is copied into a buffer of its own, so classify gets a writable span.
          std::copy(d.begin(), d.end(), pkt.begin());
          auto packet = wg::classify(std::span<std::uint8_t>(pkt.data(), d.size()));
          // Datagrams that classify rejects are skipped.
          if (!packet) continue;
          auto from = *SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&rx.from(i)));
          std::vector<std::uint8_t> source(from.ip.data(), from.ip.data() + from.ip.size());
          // The source key is the IP bytes followed by the port big-endian; for example, port
          // 51820 appends 0xCA, 0x6C.
          source.push_back(static_cast<std::uint8_t>(from.port >> 8));
          source.push_back(static_cast<std::uint8_t>(from.port));
          auto a = session_->decapsulate(*packet, source, now(), ctl);
          // A decrypted packet is only counted; a reply the protocol needs, such as a handshake
          // answer, goes back to the sender. Other actions are dropped.
          if (a.kind == wg::Action::Kind::ToTunnel) {
            ++packets_;
          } else if (a.kind == wg::Action::Kind::ToNetwork) {
            ::sendto(fd_, a.data.data(), a.data.size(), 0, reinterpret_cast<const sockaddr*>(&rx.from(i)),
                     rx.fromlen(i));
          }
        }
      }
    }
  }

  std::unique_ptr<wg::Session> session_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the serve thread, read by pump through packets().
  std::atomic<std::uint64_t> packets_{0};
  std::thread thread_;
};

void wg_tunnel(benchmark::State& state) {
  // Fresh random keys on each run; the sink learns the device's public key, the client learns the
  // sink's through the endpoint.
  wg::Key device, relay_key;
  wg::os_random(device.span());
  wg::os_random(relay_key.span());
  WgSink sink(relay_key, wg::x25519_public(device));
  rt::Runtime runtime(2);
  wg::WgTransport t;
  core::Endpoint ep;
  ep.transport = core::TransportKind::Wg;
  ep.host = "127.0.0.1";
  ep.port = sink.port();
  ep.wg_public_key = base64_encode(wg::x25519_public(relay_key));
  auto creds = transport::Credentials::wg_key(SecretString(base64_encode(device.span())));
  auto tunnel = runtime.block_on(t.connect(ep, creds));
  if (!tunnel) {
    state.SkipWithError(tunnel.error().display().c_str());
    return;
  }
  // Delivery is counted by the sink after decryption.
  pump(state, runtime, **tunnel, [&sink] { return sink.packets(); });
  tunnel->reset();
}
BENCHMARK(wg_tunnel)->Name("wg_tunnel_1280")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto collect = teskal::bench::run_all(argc, argv);
  const double wg_rate = collect.bytes_per_second("wg_tunnel_1280/iterations:3/manual_time");
  const double h3_rate = collect.bytes_per_second("h3_tunnel_1280/iterations:3/manual_time");
  // Either rate missing, because the benchmark failed or was filtered out, leaves nothing to
  // compare.
  if (wg_rate <= 0 || h3_rate <= 0) return 1;
  // The ratio is the HTTP/3 rate over the WireGuard rate, from the same run.
  teskal::bench::print_ratio("h3_tunnel_vs_wg", h3_rate / wg_rate, 0.5);
  return 0;
}
