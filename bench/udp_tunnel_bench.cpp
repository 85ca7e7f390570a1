// Throughput of the two tunnels over UDP on loopback (1280-byte packets), each against the ceiling of its
// own socket path measured in the same run: a raw UDP blast of datagrams of the same size with the same
// batching the tunnel uses (sendmmsg for the HTTP/3 tunnel's QUIC packets; segmented sends for WireGuard),
// read by a receiver that reads the way the tunnel's far end does. Every far end reads in batches and
// counts; the tunnels' far ends also decrypt (our test relay for HTTP/3; our engine for WireGuard, on a
// thread apart from its reading, so that the far end is not what limits). All figures are wall-time rates
// (two threads in a pipeline), repetitions taken side by side.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/loopback_peers.hpp"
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
#include "transport/wireguard/datagram_batch.hpp"
#include "transport/wireguard/wg_session.hpp"
#include "transport/wireguard/wg.hpp"

namespace {

using namespace teskal;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPacket = 1280;
constexpr std::size_t kPackets = 50000;
// Packets in flight at most: below every queue on the way, so what is measured is delivery, not dropping.
constexpr std::uint64_t kWindow = 900;
constexpr std::uint64_t kBurst = 64;

Bytes ip_packet() {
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
    const std::uint64_t base = delivered();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = runtime.block_on([](transport::Tunnel* t, const std::function<std::uint64_t()>* got,
                                        std::uint64_t from) -> rt::awaitable<bool> {
      const Bytes p = ip_packet();
      auto last_progress = std::chrono::steady_clock::now();
      std::uint64_t seen = 0;
      for (std::uint64_t sent = 0;;) {
        const std::uint64_t arrived = (*got)() - from;
        if (arrived != seen) {
          seen = arrived;
          last_progress = std::chrono::steady_clock::now();
        }
        if (arrived >= kPackets) co_return true;
        if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(3)) co_return false;
        // Up to a burst between looks at the far end, as the blasts below send a batch between looks.
        const std::uint64_t room = std::min<std::uint64_t>(kPackets - sent, kWindow - (sent - arrived));
        if (room > 0) {
          for (const std::uint64_t end = sent + std::min<std::uint64_t>(room, kBurst); sent < end; ++sent)
            if (!co_await t->send(p)) co_return false;
        } else {
          co_await rt::sleep(std::chrono::microseconds(50));
        }
      }
    }(&tunnel, &delivered, base));
    if (!ok) {
      state.SkipWithError("packets were lost");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackets * kPacket));
}

void h3_tunnel(benchmark::State& state) {
  relay::TestCa ca;
  relay::RelayCore::Options core_options;
  core_options.tokens = {bench::kBenchToken};
  core_options.forward = relay::Forward::Discard;
  relay::RelayCore core(core_options);
  relay::H3Relay::Options front;
  front.cert = ca.cert();
  front.key = ca.key();
  relay::H3Relay relay(core, front);
  auto tls = transport::tls::client_config(transport::tls::RootStore::from_pem(ca.ca_pem()), "h3");
  if (!tls) {
    state.SkipWithError("TLS settings");
    return;
  }
  rt::Runtime runtime(2);
  transport::masque_h3::MasqueH3Transport t(*tls);
  const auto ep = bench::loopback_endpoint(core::TransportKind::MasqueH3, relay.port());
  const auto creds = bench::token_credentials();
  auto tunnel = runtime.block_on(t.connect(ep, creds));
  if (!tunnel) {
    state.SkipWithError(tunnel.error().display().c_str());
    return;
  }
  pump(state, runtime, **tunnel, [&core] { return core.packets_from_clients(); });
  state.counters["stream_fallback_tx"] = static_cast<double>((*tunnel)->stats().stream_fallback_tx);
  tunnel->reset();
}
BENCHMARK(h3_tunnel)->Name("h3_tunnel_1280")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

namespace wg = transport::wireguard;

// Reads what arrives on a loopback UDP socket from a thread of its own, as a relay without coalesced receive
// does, and hands each datagram to `take` with the time of the read it came in. With `Opening::Apart`, `take`
// runs on a second thread, fed whole batches through a small queue: a relay whose reading and crypto run on
// different cores. The ceiling's receiver only counts, so it takes datagrams on its reading thread; a far end
// that also decrypted there would be slower than that receiver and the figure would measure the far end.
class Receiver {
 public:
  using Take = std::function<void(int fd, std::span<std::uint8_t> datagram, const sockaddr_storage& from,
                                  socklen_t fromlen, wg::Instant now)>;
  enum class Opening : std::uint8_t { Inline, Apart };
  explicit Receiver(Take take, Opening opening = Opening::Inline) : take_(std::move(take)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_storage ss{};
    socklen_t len = SocketAddr{*IpAddr::parse("127.0.0.1"), 0}.to_sockaddr(ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))->port;
    for (auto& b : pool_) {
      b.batch = std::make_unique<wg::ReceiveBatch>();
      free_.push_back(&b);
    }
    if (opening == Opening::Apart) opener_ = std::thread([this] { open_batches(); });
    thread_ = std::thread([this, apart = opening == Opening::Apart] { serve(apart); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (opener_.joinable()) opener_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  SocketAddr address() const { return {*IpAddr::parse("127.0.0.1"), port_}; }

 private:
  struct Slot {
    std::unique_ptr<wg::ReceiveBatch> batch;
    wg::Instant read_at{};
  };

  static wg::Instant now() {
    return std::chrono::duration_cast<wg::Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }

  void take_all(Slot& s) {
    while (auto d = s.batch->next()) take_(fd_, *d, s.batch->source(), s.batch->source_len(), s.read_at);
  }

  void serve(bool apart) {
    Slot* slot = nullptr;
    while (!stop_) {
      if (!slot) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !free_.empty(); });
        if (free_.empty()) continue;
        slot = free_.back();
        free_.pop_back();
      }
      int e = 0;
      if (slot->batch->read(fd_, e) != wg::ReceiveBatch::Read::Some) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      slot->read_at = now();
      if (!apart) {
        take_all(*slot);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        full_.push_back(std::exchange(slot, nullptr));
      }
      changed_.notify_all();
    }
  }

  void open_batches() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !full_.empty(); });
      if (full_.empty()) return;
      Slot* s = full_.front();
      full_.pop_front();
      lock.unlock();
      take_all(*s);
      lock.lock();
      free_.push_back(s);
      changed_.notify_all();
    }
  }

  Take take_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<Slot, 4> pool_;
  std::vector<Slot*> free_;
  std::deque<Slot*> full_;
  bool stopping_ = false;
  std::thread opener_;
  std::thread thread_;
};

// The WireGuard far end: our engine behind a Receiver that opens apart from its reading, answering the
// handshake and counting the packets it decrypts.
class WgSink {
 public:
  WgSink(const wg::Key& own, const wg::PublicKey& peer) {
    wg::SessionConfig c;
    c.private_key = own;
    c.peer_public = peer;
    session_ = std::make_unique<wg::Session>(std::move(c), wg::IndexAllocator(),
                                             wg::RateLimiter(wg::x25519_public(own), 100), now());
    receiver_.emplace([this](int fd, std::span<std::uint8_t> d, const sockaddr_storage& from, socklen_t fromlen,
                             wg::Instant now) {
      auto packet = wg::classify(d);
      if (!packet) return;
      auto source = *SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
      std::array<std::uint8_t, 18> addr{};
      std::memcpy(addr.data(), source.ip.data(), source.ip.size());
      addr[source.ip.size()] = static_cast<std::uint8_t>(source.port >> 8);
      addr[source.ip.size() + 1] = static_cast<std::uint8_t>(source.port);
      auto a = session_->decapsulate(*packet, std::span(addr).first(source.ip.size() + 2), now, ctl_);
      if (a.kind == wg::Action::Kind::ToTunnel)
        packets_.fetch_add(1, std::memory_order_relaxed);
      else if (a.kind == wg::Action::Kind::ToNetwork)
        ::sendto(fd, a.data.data(), a.data.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromlen);
    }, Receiver::Opening::Apart);
  }
  std::uint16_t port() const { return receiver_->port(); }
  std::uint64_t packets() const { return packets_.load(); }

 private:
  static wg::Instant now() {
    return std::chrono::duration_cast<wg::Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }
  std::unique_ptr<wg::Session> session_;
  std::array<std::uint8_t, wg::kMaxControlSize> ctl_{};
  std::atomic<std::uint64_t> packets_{0};
  std::optional<Receiver> receiver_;  // last: its thread stops before the session goes
};

void wg_tunnel(benchmark::State& state) {
  const bench::WgKeys keys;
  WgSink sink(keys.relay, wg::x25519_public(keys.device));
  rt::Runtime runtime(2);
  wg::WgTransport t;
  const auto ep = keys.endpoint(sink.port());
  const auto creds = keys.credentials();
  auto tunnel = runtime.block_on(t.connect(ep, creds));
  if (!tunnel) {
    state.SkipWithError(tunnel.error().display().c_str());
    return;
  }
  pump(state, runtime, **tunnel, [&sink] { return sink.packets(); });
  tunnel->reset();
}
BENCHMARK(wg_tunnel)->Name("wg_tunnel_1280")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Datagrams of the size the tunnel puts on the wire for a 1280-byte packet, sent as fast as the window
// allows with the tunnel's own batching, and counted by a Receiver.
template <class Batch>
void udp_blast(benchmark::State& state, std::size_t datagram, Batch&& send_batch) {
  std::atomic<std::uint64_t> got{0};
  Receiver receiver([&got](int, std::span<std::uint8_t>, const sockaddr_storage&, socklen_t, wg::Instant) {
    got.fetch_add(1, std::memory_order_relaxed);
  });
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage to{};
  const socklen_t tolen = receiver.address().to_sockaddr(to);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), tolen);
  const std::vector<std::uint8_t> payload(datagram, 0x5a);
  for (auto _ : state) {
    const std::uint64_t base = got.load();
    const auto start = std::chrono::steady_clock::now();
    auto last_progress = start;
    std::uint64_t sent = 0, seen = 0;
    for (;;) {
      const std::uint64_t arrived = got.load(std::memory_order_relaxed) - base;
      if (arrived != seen) {
        seen = arrived;
        last_progress = std::chrono::steady_clock::now();
      }
      if (arrived >= kPackets) break;
      if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(3)) {
        state.SkipWithError("datagrams were lost");
        ::close(fd);
        return;
      }
      const std::uint64_t room = std::min<std::uint64_t>(kPackets - sent, kWindow - (sent - arrived));
      if (room > 0) {
        sent += send_batch(fd, payload, room, reinterpret_cast<const sockaddr*>(&to), tolen);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackets * kPacket));
}

// The WireGuard tunnel's batching: runs of equal datagrams in segmented sends, a batch at a time.
void udp_ceiling_segmented(benchmark::State& state) {
  wg::SendBatch batch(true);
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool segmentation = wg::segmentation_available(probe);
  ::close(probe);
  if (!segmentation) {
    state.SkipWithError("no UDP segmentation offload");
    return;
  }
  udp_blast(state, wg::data_message_size(kPacket),
            [&batch](int fd, const std::vector<std::uint8_t>& p, std::uint64_t room, const sockaddr*, socklen_t) {
    std::uint64_t n = 0;
    while (n < room && !batch.should_flush()) {
      auto slot = batch.room(p.size());
      std::memcpy(slot.data(), p.data(), p.size());
      batch.commit(p.size());
      ++n;
    }
    int e = 0;
    while (batch.flush(fd, e) == wg::SendBatch::Flush::WouldBlock) {
      pollfd w{fd, POLLOUT, 0};
      ::poll(&w, 1, 10);
    }
    return n;
  });
}
BENCHMARK(udp_ceiling_segmented)->Name("udp_ceiling_segmented_1312")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The HTTP/3 tunnel's batching: sendmmsg of up to 64 QUIC packets, each a 1280-byte packet in a DATAGRAM
// frame (short header, frame header, stream and context ids, AEAD tag: 40 bytes more).
void udp_ceiling_mmsg(benchmark::State& state) {
  transport::masque_h3::TxBatch batch;
  udp_blast(state, kPacket + 40,
            [&batch](int fd, const std::vector<std::uint8_t>& p, std::uint64_t room, const sockaddr* to, socklen_t tolen) {
    std::uint64_t n = 0;
    while (n < room && !batch.full()) {
      auto slot = batch.slot();
      std::memcpy(slot.data(), p.data(), p.size());
      batch.commit(p.size(), to, tolen);
      ++n;
    }
    while (!batch.flush(fd)) {
      pollfd w{fd, POLLOUT, 0};
      ::poll(&w, 1, 10);
    }
    return n;
  });
}
BENCHMARK(udp_ceiling_mmsg)->Name("udp_ceiling_mmsg_1320")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto collect = teskal::bench::run_all(argc, argv);
  const auto rates = [&](const std::string& name) { return collect.counters(name + "/iterations:3/manual_time", "bytes_per_second"); };
  const auto wg_rate = rates("wg_tunnel_1280"), h3_rate = rates("h3_tunnel_1280");
  const auto wg_ceiling = rates("udp_ceiling_segmented_1312"), h3_ceiling = rates("udp_ceiling_mmsg_1320");
  using teskal::bench::median;
  std::printf("Mbit/s of 1280-byte packets: WireGuard tunnel %.0f (ceiling %.0f), HTTP/3 tunnel %.0f (ceiling %.0f)\n",
              median(wg_rate) * 8 / 1e6, median(wg_ceiling) * 8 / 1e6, median(h3_rate) * 8 / 1e6,
              median(h3_ceiling) * 8 / 1e6);
  const char* what = "wall-time rate over loopback";
  teskal::bench::print_ratio("wg_tunnel_vs_udp_ceiling", teskal::bench::ratio_of(wg_rate, wg_ceiling), 0.5, what);
  teskal::bench::print_ratio("h3_tunnel_vs_udp_ceiling", teskal::bench::ratio_of(h3_rate, h3_ceiling), 0.5, what);
  // Both sides ours, so not a ratio line: the WireGuard tunnel should move at least what the HTTP/3 one does.
  const auto ours = teskal::bench::ratio_of(wg_rate, h3_rate);
  std::printf("wg_tunnel_vs_h3_tunnel = %.2f (goal >= 1.00; quartiles %.2f-%.2f)\n", ours.value, ours.low, ours.high);
  return 0;
}
