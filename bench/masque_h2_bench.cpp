// Throughput of the HTTP/2 tunnel over loopback (1280-byte packets sent through the tunnel as fast as its
// send allows, counted where the test relay has taken them out of their capsules), against the ceiling of
// the same socket path: a TLS 1.3 stream over loopback TCP between two GnuTLS ends with the same settings
// and certificate, written in records of the largest size (as the tunnel's writes are) and carrying the
// same bytes per packet (capsule and DATA frame headers included). Receive throughput of the tunnel is
// shown beside it. Wall-time rates (two threads in a pipeline), repetitions taken side by side.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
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
#include "bench/loopback_peers.hpp"
#include "bench/ratio.hpp"
#include "common/rt/runtime.hpp"
#include "tools/relay/relay_core.hpp"
#include "tools/relay/relay_h2.hpp"
#include "tools/relay/test_peers.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/masque_h2/masque_h2.hpp"
#include "transport/tls/settings.hpp"

using namespace teskal;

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
  relay::RelayCore core{{.tokens = {bench::kBenchToken}, .forward = relay::Forward::Discard}};
  relay::H2Relay front{core, {.cert = ca.cert(), .key = ca.key()}};
  rt::Runtime runtime{1};
  std::unique_ptr<transport::Tunnel> tunnel;
  std::string error;

  H2Setup() {
    auto cfg = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), "h2");
    transport::masque_h2::MasqueH2Transport h2(*cfg);
    const auto ep = bench::loopback_endpoint(transport::TransportKind::MasqueH2, front.port());
    const auto creds = bench::token_credentials();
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

// Per packet on the wire of the tunnel: the capsule (type, length, context id) in an HTTP/2 DATA frame.
constexpr std::size_t kFramedPacket = kPacket + 4 + 9;

// The stream's far end: a GnuTLS server over TCP on a thread of its own, counting what it reads.
class TlsSink {
 public:
  explicit TlsSink(const relay::TestCa& ca) {
    gnutls_certificate_allocate_credentials(&creds_);
    gnutls_certificate_set_x509_key_file(creds_, ca.cert().c_str(), ca.key().c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_priority_init2(&priority_, "NORMAL", nullptr, 0);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsSink() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    gnutls_priority_deinit(priority_);
    gnutls_certificate_free_credentials(creds_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_priority_set(s, priority_);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_);
    gnutls_transport_set_int(s, fd);
    if (gnutls_handshake(s) == 0) {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        const ssize_t n = gnutls_record_recv(s, buf.data(), buf.size());
        if (n <= 0) break;
        bytes_ += static_cast<std::uint64_t>(n);
      }
    }
    gnutls_deinit(s);
    ::close(fd);
  }

  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

void BM_tls_stream(benchmark::State& state) {
  relay::TestCa ca;
  TlsSink sink(ca);
  auto cfg = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), "h2");
  auto session = (*cfg)->new_session(*transport::tls::server_name("127.0.0.1"));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(sink.port());
  if (!session || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect");
    ::close(fd);
    return;
  }
  gnutls_transport_set_int(session->get(), fd);
  if (gnutls_handshake(session->get()) != 0) {
    state.SkipWithError("handshake");
    ::close(fd);
    return;
  }
  // The tunnel's batch of packets in the tunnel's framing, written in records of the largest size.
  const std::vector<std::uint8_t> batch(kBatch * kFramedPacket, 0xab);
  const std::uint64_t before = sink.bytes();
  for (auto _ : state) {
    for (std::size_t off = 0; off < batch.size();) {
      const ssize_t n = gnutls_record_send(session->get(), batch.data() + off, std::min<std::size_t>(16384, batch.size() - off));
      if (n <= 0) {
        state.SkipWithError("write");
        break;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  // The packets' own bytes, as the tunnel's figure counts them.
  state.SetBytesProcessed(static_cast<std::int64_t>((sink.bytes() - before) / kFramedPacket * kPacket));
  gnutls_bye(session->get(), GNUTLS_SHUT_WR);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}
BENCHMARK(BM_tls_stream)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto collect = teskal::bench::run_all(argc, argv);
  const auto h2 = collect.counters("BM_masque_h2_tunnel/real_time", "bytes_per_second");
  const auto h2_rx = collect.counters("BM_masque_h2_tunnel_recv/real_time", "bytes_per_second");
  const auto tls = collect.counters("BM_tls_stream/real_time", "bytes_per_second");
  using teskal::bench::median;
  std::printf("Mbit/s of 1280-byte packets: HTTP/2 tunnel send %.0f, receive %.0f; TLS stream ceiling %.0f\n",
              median(h2) * 8 / 1e6, median(h2_rx) * 8 / 1e6, median(tls) * 8 / 1e6);
  const char* what = "wall-time rate over loopback";
  teskal::bench::print_ratio("masque_h2_send_vs_tls_stream", teskal::bench::ratio_of(h2, tls), 0.60, what);
  teskal::bench::print_ratio("masque_h2_recv_vs_tls_stream", teskal::bench::ratio_of(h2_rx, tls), 0.60, what);
  return 0;
}
