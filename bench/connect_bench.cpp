// Connect time of each transport over a path with a fixed round trip, against the floor the round trips
// of its handshake set: no client can connect faster than the number of round trips it must wait for
// times the round trip. A proxy on loopback holds every datagram (or every chunk of a TCP stream) for half
// the round trip in each direction. The far ends are our engine (WireGuard) and the test relays (HTTP/3,
// HTTP/2). Round trips waited for, with these relays (each sends its HTTP SETTINGS once its own handshake is
// done, not earlier, and an extended CONNECT must wait for them):
//   WireGuard  1: initiation, response.
//   HTTP/3     3: the QUIC handshake, the relay's SETTINGS (sent when our Finished has reached it), then the
//                 extended CONNECT and its answer with the address.
//   HTTP/2     4: TCP, TLS 1.3, the relay's SETTINGS (likewise), then the CONNECT.
// Figures are wall time per connect (the wait is the point), medians of repetitions.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/loopback_peers.hpp"
#include "common/rt/runtime.hpp"
#include "tools/relay/relay_core.hpp"
#include "tools/relay/relay_h2.hpp"
#include "tools/relay/test_peers.hpp"
#include "tools/relay_h3/relay_h3.hpp"
#include "tools/wg/engine_peer.hpp"
#include "transport/masque_h2/masque_h2.hpp"
#include "transport/masque_h3/masque_h3.hpp"
#include "transport/tls/settings.hpp"
#include "transport/wireguard/wg.hpp"

namespace {

using namespace teskal;
using Clock = std::chrono::steady_clock;
namespace wg = transport::wireguard;

constexpr auto kRoundTrip = std::chrono::milliseconds(20);
constexpr auto kOneWay = kRoundTrip / 2;
constexpr int kConnects = 4;  // per repetition

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// What waits in one direction: each piece leaves kOneWay after it arrived.
struct Held {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

// Sleeps until `fds` are readable or `until`, with sub-millisecond precision.
void wait_until(std::vector<pollfd>& fds, Clock::time_point until) {
  const auto left = std::max(Clock::duration::zero(), until - Clock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::ppoll(fds.data(), fds.size(), &ts, nullptr);
}

// A delaying proxy on loopback, UDP or TCP, in front of `server_port`, on a thread of its own.
class DelayProxy {
 public:
  DelayProxy(bool tcp, std::uint16_t server_port) : tcp_(tcp), server_(server_port) {
    front_ = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto a = loopback(0);
    ::bind(front_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (tcp) ::listen(front_, 4);
    port_ = bound_port(front_);
    thread_ = std::thread([this] {
      // The link's delay is what it says: the kernel may otherwise let a held piece out up to 50 us late.
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      tcp_ ? serve_tcp() : serve_udp();
    });
  }
  ~DelayProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Sends what is due; gives the earliest time still held.
  template <class Send>
  static Clock::time_point release(std::deque<Held>& q, Send send) {
    const auto now = Clock::now();
    while (!q.empty() && q.front().due <= now) {
      send(q.front().bytes);
      q.pop_front();
    }
    return q.empty() ? now + std::chrono::milliseconds(20) : q.front().due;
  }

  // Each client address gets a socket of its own towards the server, as a NAT gives it: the previous
  // connection's last datagrams must not draw the server's answers to the next away.
  void serve_udp() {
    struct Flow {
      sockaddr_storage client{};
      socklen_t client_len = 0;
      int back = -1;
      std::deque<Held> up, down;
    };
    std::vector<std::unique_ptr<Flow>> flows;
    const auto server = loopback(server_);
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      auto next = Clock::now() + std::chrono::milliseconds(20);
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& f : flows) {
        next = std::min({next, release(f->up, [&](auto& b) { ::send(f->back, b.data(), b.size(), 0); }),
                         release(f->down, [&](auto& b) {
                           ::sendto(front_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f->client),
                                    f->client_len);
                         })});
        fds.push_back({f->back, POLLIN, 0});
      }
      wait_until(fds, next);
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        Flow* flow = nullptr;
        for (auto& f : flows)
          if (f->client_len == len && std::memcmp(&f->client, &from, len) == 0) flow = f.get();
        if (!flow) {
          flows.push_back(std::make_unique<Flow>());
          flow = flows.back().get();
          flow->client = from;
          flow->client_len = len;
          flow->back = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          ::connect(flow->back, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        }
        flow->up.push_back({Clock::now() + kOneWay, {buf.begin(), buf.begin() + n}});
      }
      for (auto& f : flows)
        for (ssize_t n; (n = ::recv(f->back, buf.data(), buf.size(), 0)) >= 0;)
          f->down.push_back({Clock::now() + kOneWay, {buf.begin(), buf.begin() + n}});
    }
    for (auto& f : flows) ::close(f->back);
  }

  // One client connection at a time (a connect opens one).
  void serve_tcp() {
    while (!stop_) {
      std::vector<pollfd> l{{front_, POLLIN, 0}};
      wait_until(l, Clock::now() + std::chrono::milliseconds(20));
      const int client = ::accept4(front_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      // The client's connect was answered at once; the server's side of the round trip comes first.
      std::this_thread::sleep_for(kRoundTrip);
      const int back = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto server = loopback(server_);
      ::connect(back, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      ::fcntl(back, F_SETFL, O_NONBLOCK);
      // A link delays; it does not hold small writes back the way Nagle's algorithm would.
      const int one = 1;
      ::setsockopt(back, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::deque<Held> up, down;
      bool up_open = true, down_open = true;
      std::vector<std::uint8_t> buf(65536);
      while (!stop_ && (up_open || !up.empty()) && (down_open || !down.empty())) {
        const auto next = std::min(release(up, [&](auto& b) { (void)!::write(back, b.data(), b.size()); }),
                                   release(down, [&](auto& b) { (void)!::write(client, b.data(), b.size()); }));
        std::vector<pollfd> fds{{client, static_cast<short>(up_open ? POLLIN : 0), 0},
                                {back, static_cast<short>(down_open ? POLLIN : 0), 0}};
        wait_until(fds, next);
        // Reads what waits; the end of the stream (or an error) closes that direction once its bytes are out.
        const auto take = [&](int from, bool& open, std::deque<Held>& q) {
          while (open) {
            const ssize_t n = ::read(from, buf.data(), buf.size());
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
              open = false;
              return;
            }
            q.push_back({Clock::now() + kOneWay, {buf.begin(), buf.begin() + n}});
          }
        };
        take(client, up_open, up);
        take(back, down_open, down);
      }
      ::close(back);
      ::close(client);
    }
  }

  bool tcp_;
  std::uint16_t server_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One connect first, untimed: what happens once per process (library set-up, the first threads of a pool)
// is not a connect's cost.
template <class Connect>
void time_connects(benchmark::State& state, rt::Runtime& runtime, Connect connect) {
  if (auto warm = runtime.block_on(connect()); !warm) {
    state.SkipWithError(warm.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto tunnel = runtime.block_on(connect());
    const auto took = Clock::now() - start;
    if (!tunnel) {
      state.SkipWithError(tunnel.error().display().c_str());
      return;
    }
    tunnel->reset();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

void wg_connect(benchmark::State& state) {
  const teskal::bench::WgKeys keys;
  testing::EnginePeer peer(keys.relay, wg::x25519_public(keys.device), {});
  DelayProxy proxy(false, peer.address().port);
  rt::Runtime runtime(2);
  wg::WgTransport t;
  const auto ep = keys.endpoint(proxy.port());
  const auto creds = keys.credentials();
  time_connects(state, runtime, [&] { return t.connect(ep, creds); });
}
BENCHMARK(wg_connect)->UseManualTime()->Iterations(kConnects)->Unit(benchmark::kMillisecond);

// A MASQUE transport through the delaying link to a test relay that admits the benchmark's token.
template <class Relay, class Transport>
void masque_connect(benchmark::State& state, bool tcp, core::TransportKind kind, const char* alpn) {
  relay::TestCa ca;
  relay::RelayCore core({.tokens = {teskal::bench::kBenchToken}, .forward = relay::Forward::Discard});
  typename Relay::Options front;
  front.cert = ca.cert();
  front.key = ca.key();
  Relay relay(core, front);
  DelayProxy proxy(tcp, relay.port());
  auto tls = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), alpn);
  rt::Runtime runtime(2);
  Transport t(*tls);
  const auto ep = teskal::bench::loopback_endpoint(kind, proxy.port());
  const auto creds = teskal::bench::token_credentials();
  time_connects(state, runtime, [&] { return t.connect(ep, creds); });
}

void h3_connect(benchmark::State& state) {
  masque_connect<relay::H3Relay, transport::masque_h3::MasqueH3Transport>(state, false, core::TransportKind::MasqueH3,
                                                                         "h3");
}
BENCHMARK(h3_connect)->UseManualTime()->Iterations(kConnects)->Unit(benchmark::kMillisecond);

void h2_connect(benchmark::State& state) {
  masque_connect<relay::H2Relay, transport::masque_h2::MasqueH2Transport>(state, true, core::TransportKind::MasqueH2,
                                                                         "h2");
}
BENCHMARK(h2_connect)->UseManualTime()->Iterations(kConnects)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto t = teskal::bench::run_all(argc, argv);
  const double rtt = std::chrono::duration<double>(kRoundTrip).count();
  const auto suffix = "/iterations:" + std::to_string(kConnects) + "/manual_time";
  for (const auto& [name, trips] : {std::pair{"wg", 1}, std::pair{"h3", 3}, std::pair{"h2", 4}}) {
    const auto times = t.real_times(std::string(name) + "_connect" + suffix);
    if (times.empty()) {
      std::printf("%s connect: no figure (not run, or every connect failed: see above)\n", name);
      continue;
    }
    std::printf("%s connect: %.1f ms median over a %.0f ms round trip (floor %d round trips, %.0f ms)\n", name,
                teskal::bench::median(times) * 1e3, rtt * 1e3, trips, trips * rtt * 1e3);
    const std::vector<double> floor(times.size(), trips * rtt);
    teskal::bench::print_ratio(std::string(name) + "_connect_floor_vs_time", teskal::bench::ratio_of(floor, times), 0.9,
                               "wall time per connect");
  }
  return 0;
}
