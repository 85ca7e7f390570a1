// Throughput of the HTTP/2 tunnel over loopback beside our WireGuard tunnel in the same run: 1280-byte packets
// sent through each tunnel as fast as its send allows, counted where the far end has decrypted them.
// The HTTP/2 far end is the test relay (TLS, HTTP/2, capsules); the WireGuard far end is our engine on a UDP
// socket. Receive throughput of the HTTP/2 tunnel is shown as well.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "common/encoding.hpp"
#include "common/rt/runtime.hpp"
#include "tools/relay/relay_core.hpp"
#include "tools/relay/relay_h2.hpp"
#include "tools/relay/test_peers.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/masque_h2/masque_h2.hpp"
#include "transport/tls/settings.hpp"
#include "transport/wireguard/messages.hpp"
#include "transport/wireguard/wg_session.hpp"
#include "transport/wireguard/wg.hpp"

using namespace teskal;
namespace wg = transport::wireguard;

namespace {

constexpr std::size_t kPacket = 1280;
constexpr int kBatch = 1024;

rt::awaitable<bool> send_batch(transport::Tunnel* t, const std::vector<std::uint8_t>* p) {
  for (int i = 0; i < kBatch; ++i)
    if (!co_await t->send(*p)) co_return false;
  co_return true;
}

rt::awaitable<bool> recv_batch(transport::Tunnel* t, std::vector<std::uint8_t>* buf) {
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await t->recv(*buf);
    if (!r || *r != kPacket) co_return false;
  }
  co_return true;
}

// An IPv4 packet of kPacket bytes (WireGuard cuts a packet to its header's length).
std::vector<std::uint8_t> ip_packet() {
  std::vector<std::uint8_t> p(kPacket, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  return p;
}

// Sends batches for as long as the benchmark runs; the rate is what the far end took in meanwhile.
template <class Delivered>
void pump(benchmark::State& state, rt::Runtime& runtime, transport::Tunnel& tunnel, Delivered delivered) {
  const std::vector<std::uint8_t> packet = ip_packet();
  const std::uint64_t before = delivered();
  for (auto _ : state) {
    if (!runtime.block_on(send_batch(&tunnel, &packet))) {
      state.SkipWithError("send failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered() - before));
}

struct H2Setup {
  relay::TestCa ca;
  relay::RelayCore core{{.tokens = {"bench-token"}, .forward = relay::Forward::Discard}};
  relay::H2Relay front{core, {.cert = ca.cert(), .key = ca.key()}};
  rt::Runtime runtime{1};
  std::unique_ptr<transport::Tunnel> tunnel;
  std::string error;

  H2Setup() {
    auto cfg = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), "h2");
    transport::masque_h2::MasqueH2Transport h2(*cfg);
    transport::Endpoint ep;
    ep.transport = transport::TransportKind::MasqueH2;
    ep.host = "127.0.0.1";
    ep.port = front.port();
    auto creds = transport::Credentials::token(SecretString("bench-token"));
    auto r = runtime.block_on(h2.connect(ep, creds));
    if (r) {
      tunnel = std::move(*r);
    } else {
      error = r.error().display();
    }
  }
};

void BM_masque_h2_tunnel(benchmark::State& state) {
  H2Setup s;
  if (!s.tunnel) {
    state.SkipWithError(("connect: " + s.error).c_str());
    return;
  }
  pump(state, s.runtime, *s.tunnel, [&] { return s.core.bytes_from_clients(); });
}
BENCHMARK(BM_masque_h2_tunnel)->UseRealTime()->Unit(benchmark::kMillisecond);

// The other direction: the relay pushes packets, the tunnel hands them out.
void BM_masque_h2_tunnel_recv(benchmark::State& state) {
  H2Setup s;
  if (!s.tunnel) {
    state.SkipWithError(("connect: " + s.error).c_str());
    return;
  }
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kBatch; ++i) transport::masque::write_datagram_capsule(ip_packet(), burst);
  std::vector<std::uint8_t> buf(2048);
  std::uint64_t got = 0;
  for (auto _ : state) {
    s.front.inject(burst);
    if (!s.runtime.block_on(recv_batch(s.tunnel.get(), &buf))) {
      state.SkipWithError("recv failed");
      return;
    }
    got += kBatch;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(got * kPacket));
}
BENCHMARK(BM_masque_h2_tunnel_recv)->UseRealTime()->Unit(benchmark::kMillisecond);

wg::Key random_key() {
  wg::Key k;
  wg::os_random(k.span());
  return k;
}

// Our WireGuard engine answering on a loopback UDP socket from a thread of its own, counting the bytes of
// the packets it decrypts.
class WgPeer {
 public:
  WgPeer(const wg::Key& own, const wg::PublicKey& peer) {
    wg::SessionConfig c;
    c.private_key = own;
    c.peer_public = peer;
    session_ = std::make_unique<wg::Session>(std::move(c), wg::IndexAllocator(),
                                             wg::RateLimiter(wg::x25519_public(own), 100), now());
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WgPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t delivered() const { return delivered_.load(); }

 private:
  static wg::Instant now() {
    return std::chrono::duration_cast<wg::Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void serve() {
    std::vector<std::uint8_t> buf(65536);
    std::array<std::uint8_t, wg::kMaxControlSize> ctl{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) break;
        auto packet = wg::classify({buf.data(), static_cast<std::size_t>(n)});
        if (!packet) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
        std::array<std::uint8_t, 6> source{};
        std::memcpy(source.data(), &sin->sin_addr, 4);
        std::memcpy(source.data() + 4, &sin->sin_port, 2);
        auto a = session_->decapsulate(*packet, source, now(), ctl);
        if (a.kind == wg::Action::Kind::ToNetwork) {
          ::sendto(fd_, a.data.data(), a.data.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        } else if (a.kind == wg::Action::Kind::ToTunnel) {
          delivered_ += a.data.size();
        }
      }
    }
  }

  std::unique_ptr<wg::Session> session_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::thread thread_;
};

void BM_wireguard_tunnel(benchmark::State& state) {
  const wg::Key device = random_key();
  const wg::Key relay_key = random_key();
  WgPeer peer(relay_key, wg::x25519_public(device));
  rt::Runtime runtime(1);
  wg::WgTransport transport;
  transport::Endpoint ep;
  ep.transport = transport::TransportKind::Wg;
  ep.host = "127.0.0.1";
  ep.port = peer.port();
  ep.wg_public_key = base64_encode(wg::x25519_public(relay_key));
  auto creds = transport::Credentials::wg_key(SecretString(base64_encode(device.span())));
  auto tunnel = runtime.block_on(transport.connect(ep, creds));
  if (!tunnel) {
    state.SkipWithError(("connect: " + tunnel.error().display()).c_str());
    return;
  }
  pump(state, runtime, **tunnel, [&] { return peer.delivered(); });
}
BENCHMARK(BM_wireguard_tunnel)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto collect = teskal::bench::run_all(argc, argv);
  const double h2 = collect.bytes_per_second("BM_masque_h2_tunnel/real_time");
  const double h2_rx = collect.bytes_per_second("BM_masque_h2_tunnel_recv/real_time");
  const double wgr = collect.bytes_per_second("BM_wireguard_tunnel/real_time");
  std::printf("HTTP/2 tunnel send %.0f Mbit/s, receive %.0f Mbit/s; WireGuard tunnel send %.0f Mbit/s\n", h2 * 8 / 1e6,
              h2_rx * 8 / 1e6, wgr * 8 / 1e6);
  teskal::bench::print_ratio("masque_h2_vs_wireguard", wgr > 0 ? h2 / wgr : 0.0, 0.4);
  return 0;
}
