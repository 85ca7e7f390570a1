// Throughput of the HTTP/2 tunnel over loopback: 1280-byte packets sent through a MasqueTunnel to the test
// relay, which counts and drops them.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

void BM_masque_h2_tunnel(benchmark::State& state) {
  relay::TestCa ca;
  relay::RelayCore core({.tokens = {"bench-token"}, .forward = relay::Forward::Discard});
  relay::H2Relay front(core, {.cert = ca.cert(), .key = ca.key()});
  auto cfg = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), "h2");
  transport::masque_h2::MasqueH2Transport h2(*cfg);
  rt::Runtime runtime(1);
  transport::Endpoint ep;
  ep.transport = transport::TransportKind::MasqueH2;
  ep.host = "127.0.0.1";
  ep.port = front.port();
  auto creds = transport::Credentials::token(SecretString("bench-token"));
  auto tunnel = runtime.block_on(h2.connect(ep, creds));
  if (!tunnel) {
    state.SkipWithError(("connect: " + tunnel.error().display()).c_str());
    return;
  }
  const std::vector<std::uint8_t> packet(kPacket, 0x45);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!runtime.block_on(send_batch(tunnel->get(), &packet))) {
      state.SkipWithError("send failed");
      return;
    }
    sent += kBatch;
    while (core.packets_from_clients() < sent) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kPacket));
}
BENCHMARK(BM_masque_h2_tunnel)->UseRealTime()->Unit(benchmark::kMillisecond);

rt::awaitable<bool> recv_batch(transport::Tunnel* t, std::vector<std::uint8_t>* buf) {
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await t->recv(*buf);
    if (!r || *r != kPacket) co_return false;
  }
  co_return true;
}

// The other direction: the relay pushes packets, the tunnel hands them out.
void BM_masque_h2_tunnel_recv(benchmark::State& state) {
  relay::TestCa ca;
  relay::RelayCore core({.tokens = {"bench-token"}, .forward = relay::Forward::Discard});
  relay::H2Relay front(core, {.cert = ca.cert(), .key = ca.key()});
  auto cfg = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), "h2");
  transport::masque_h2::MasqueH2Transport h2(*cfg);
  rt::Runtime runtime(1);
  transport::Endpoint ep;
  ep.transport = transport::TransportKind::MasqueH2;
  ep.host = "127.0.0.1";
  ep.port = front.port();
  auto creds = transport::Credentials::token(SecretString("bench-token"));
  auto tunnel = runtime.block_on(h2.connect(ep, creds));
  if (!tunnel) {
    state.SkipWithError(("connect: " + tunnel.error().display()).c_str());
    return;
  }
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kBatch; ++i)
    transport::masque::write_datagram_capsule(std::vector<std::uint8_t>(kPacket, 0x45), burst);
  std::vector<std::uint8_t> buf(2048);
  std::uint64_t got = 0;
  for (auto _ : state) {
    front.inject(burst);
    if (!runtime.block_on(recv_batch(tunnel->get(), &buf))) {
      state.SkipWithError("recv failed");
      return;
    }
    got += kBatch;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(got * kPacket));
}
BENCHMARK(BM_masque_h2_tunnel_recv)->UseRealTime()->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::Shutdown();
  std::printf("masque_h2_tunnel send = %.0f Mbit/s, receive = %.0f Mbit/s\n",
              collect.rate["BM_masque_h2_tunnel/real_time"] * 8 / 1e6,
              collect.rate["BM_masque_h2_tunnel_recv/real_time"] * 8 / 1e6);
  return 0;
}
