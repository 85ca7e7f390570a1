// teskal_wg_relay: the relay end of one WireGuard peer, on our engine, behind a TUN interface. A harness for
// the end-to-end benchmark (bench/wg_e2e.sh), run inside a test namespace: a relay that sends as a server's
// network stack does, runs of datagrams in segmented sends, and takes coalesced runs on receive.
//
//   teskal_wg_relay <interface> <address/prefix> <mtu> <listen-port> <peer-public-key> <private-key-file>
//
// Prints "listening" once the interface is up and runs until SIGINT or SIGTERM (exit 0); a failed socket or
// device says why on standard error and exits 1. Three threads: the network side (receive, decrypt, timers),
// the device writer, and the device side (read, encrypt, send), so that the relay is not what limits.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ip.hpp"
#include "tools/wg/tun_device.hpp"
#include "transport/wireguard/datagram_batch.hpp"
#include "transport/wireguard/wg.hpp"
#include "transport/wireguard/wg_session.hpp"

namespace {

using namespace teskal;
namespace wg = transport::wireguard;

wg::Instant now() {
  return std::chrono::duration_cast<wg::Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

class Relay {
 public:
  Relay(int udp, int tun, std::unique_ptr<wg::Session> session)
      : udp_(udp), tun_(tun), session_(std::move(session)), batch_(wg::segmentation_available(udp)) {
    wg::enable_coalesced_receive(udp);
    for (auto& slot : slots_) free_.push_back(&slot);
  }

  void start() {
    net_ = std::thread([this] { network_side(); });
    writer_ = std::thread([this] { device_writer(); });
    device_ = std::thread([this] { device_side(); });
    net_.detach();
    writer_.detach();
    device_.detach();
  }

 private:
  struct Peer {
    sockaddr_storage addr{};
    socklen_t len = 0;
  };

  void send_control(std::span<const std::uint8_t> d, const sockaddr_storage& to, socklen_t len) {
    ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
  }

  // Receives and decrypts, and hands each batch's packets to the device writer: the writes (the server's
  // TCP receive runs inside them) go on a core of their own, so the relay keeps up with a client's burst.
  void network_side() {
    std::array<std::uint8_t, wg::kMaxControlSize> ctl{};
    auto next_tick = now();
    Slot* slot = nullptr;
    for (;;) {
      if (!slot) slot = take(free_);
      int e = 0;
      const auto r = slot->batch.read(udp_, e);
      if (r == wg::ReceiveBatch::Read::Failed) {
        return testing::fail_and_stop(std::string("udp receive: ") + std::strerror(e));
      }
      if (r == wg::ReceiveBatch::Read::Empty) {
        pollfd p{udp_, POLLIN, 0};
        ::poll(&p, 1, 250);
      }
      const auto t = now();
      if (t >= next_tick) {
        next_tick = t + std::chrono::milliseconds(250);
        std::lock_guard lock(mu_);
        const auto a = session_->update_timers(t, ctl);
        if (a.kind == wg::Action::Kind::ToNetwork && peer_) send_control(a.data, peer_->addr, peer_->len);
      }
      if (r != wg::ReceiveBatch::Read::Some) continue;
      slot->packets.clear();
      while (auto d = slot->batch.next()) {
        auto packet = wg::classify(*d);
        if (!packet) continue;
        const auto& source = slot->batch.source();
        auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&source));
        if (!from) continue;
        // The source's address and port, which cookies are bound to.
        std::array<std::uint8_t, 18> bytes{};
        std::memcpy(bytes.data(), from->ip.data(), from->ip.size());
        bytes[from->ip.size()] = static_cast<std::uint8_t>(from->port >> 8);
        bytes[from->ip.size() + 1] = static_cast<std::uint8_t>(from->port);
        wg::Action a;
        {
          std::lock_guard lock(mu_);
          a = session_->decapsulate(*packet, std::span(bytes).first(from->ip.size() + 2), t, ctl);
          // The peer is where its last authenticated datagram came from.
          if (a.kind != wg::Action::Kind::Fail) peer_ = Peer{source, slot->batch.source_len()};
        }
        if (a.kind == wg::Action::Kind::ToNetwork)
          send_control(a.data, source, slot->batch.source_len());
        else if (a.kind == wg::Action::Kind::ToTunnel)
          slot->packets.push_back(a.data);
      }
      if (slot->packets.empty()) continue;
      put(full_, std::exchange(slot, nullptr));
    }
  }

  void device_writer() {
    for (;;) {
      Slot* slot = take(full_);
      for (const auto p : slot->packets)
        if (::write(tun_, p.data(), p.size()) < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINTR)
          return testing::fail_and_stop(std::string("tun write: ") + std::strerror(errno));
      put(free_, slot);
    }
  }

  struct Slot {
    wg::ReceiveBatch batch;
    std::vector<std::span<std::uint8_t>> packets;  // opened, in the batch, for the device
  };
  Slot* take(std::deque<Slot*>& q) {
    std::unique_lock lock(queue_mu_);
    queue_cv_.wait(lock, [&q] { return !q.empty(); });
    Slot* s = q.front();
    q.pop_front();
    return s;
  }
  void put(std::deque<Slot*>& q, Slot* s) {
    {
      std::lock_guard lock(queue_mu_);
      q.push_back(s);
    }
    queue_cv_.notify_all();
  }

  // Reads what the device has, sealing each packet into the batch, and sends the batch when it is full or
  // the device has nothing more for now.
  void device_side() {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      const ssize_t n = ::read(tun_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return testing::fail_and_stop(std::string("tun read: ") + std::strerror(errno));
        if (!flush()) return;
        pollfd p{tun_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      const std::size_t need = std::max(wg::data_message_size(static_cast<std::size_t>(n)), wg::kMaxControlSize);
      if (!batch_.has_room(need) && !flush()) return;
      {
        std::lock_guard lock(mu_);
        if (!peer_) continue;
        to_ = *peer_;
        const auto a = session_->encapsulate(std::span(buf.data(), static_cast<std::size_t>(n)), now(),
                                             batch_.room(need));
        if (a.kind != wg::Action::Kind::ToNetwork) continue;
        batch_.commit(a.data.size());
      }
      if (batch_.should_flush() && !flush()) return;
    }
  }

  bool flush() {
    for (;;) {
      int e = 0;
      switch (batch_.flush(udp_, e, reinterpret_cast<const sockaddr*>(&to_.addr), to_.len)) {
        case wg::SendBatch::Flush::Done: return true;
        case wg::SendBatch::Flush::Failed:
          testing::fail_and_stop(std::string("udp send: ") + std::strerror(e));
          return false;
        case wg::SendBatch::Flush::WouldBlock: {
          pollfd p{udp_, POLLOUT, 0};
          ::poll(&p, 1, 10);
        }
      }
    }
  }

  int udp_;
  int tun_;
  std::mutex mu_;  // the engine and the peer's address
  std::unique_ptr<wg::Session> session_;
  std::optional<Peer> peer_;
  wg::SendBatch batch_;  // the device side's own
  Peer to_;              // where the batch goes
  std::array<Slot, 4> slots_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Slot*> free_, full_;
  std::thread net_, writer_, device_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: teskal_wg_relay <interface> <address/prefix> <mtu> <listen-port> <peer-public-key> "
                 "<private-key-file>\n";
    return 2;
  }
  testing::block_stop_signals();

  std::string key_text = testing::read_key_file(argv[6]);
  auto own = wg::parse_key(key_text);
  auto peer = wg::parse_key(argv[5]);
  if (!own || !peer) {
    std::cerr << "bad key\n";
    return 1;
  }
  const int tun = testing::open_tun_device(argv[1]);
  if (tun < 0) {
    std::cerr << "cannot open a TUN device: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (!testing::bring_up_tun(argv[1], argv[2], argv[3])) return 1;

  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[4])));
  constexpr int kBuffer = 4 << 20;
  ::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &kBuffer, sizeof kBuffer);
  ::setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &kBuffer, sizeof kBuffer);
  if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    std::cerr << "cannot listen on port " << argv[4] << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  wg::SessionConfig c;
  c.private_key = *own;
  std::memcpy(c.peer_public.data(), peer->data(), wg::kKeyLen);
  auto session = std::make_unique<wg::Session>(std::move(c), wg::IndexAllocator(),
                                               wg::RateLimiter(wg::x25519_public(*own), 100), now());
  Relay relay(udp, tun, std::move(session));
  relay.start();
  std::cout << "listening" << std::endl;
  // The threads block in the kernel; the process ends with them.
  std::_Exit(testing::wait_for_stop());
}
