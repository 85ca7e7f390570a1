#include "tools/wg/engine_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace teskal::testing {

namespace wg = transport::wireguard;

namespace {
std::vector<std::uint8_t> address_bytes(const SocketAddr& a) {
  std::vector<std::uint8_t> b(a.ip.data(), a.ip.data() + a.ip.size());
  b.push_back(static_cast<std::uint8_t>(a.port >> 8));
  b.push_back(static_cast<std::uint8_t>(a.port));
  return b;
}
}  // namespace

wg::Instant EnginePeer::now() {
  return std::chrono::duration_cast<wg::Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

EnginePeer::EnginePeer(const wg::Key& own_private, const wg::PublicKey& peer_public, Options options)
    : options_(std::move(options)), address_(options_.bind) {
  wg::SessionConfig c;
  c.private_key = own_private;
  c.peer_public = peer_public;
  c.persistent_keepalive = options_.persistent_keepalive;
  session_ = std::make_unique<wg::Session>(std::move(c), wg::IndexAllocator(),
                                           wg::RateLimiter(wg::x25519_public(own_private), 100), now());
  open_socket();
  thread_ = std::thread([this] { serve(); });
}

EnginePeer::~EnginePeer() {
  stop_ = true;
  thread_.join();
  close_socket();
}

void EnginePeer::open_socket() {
  std::lock_guard lock(mu_);
  int fd = ::socket(address_.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("engine peer: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Room for a burst: the tunnel sends in batches, faster than a sanitized build of this thread reads.
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len = address_.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    throw std::runtime_error("engine peer: bind " + address_.to_string());
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  address_ = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  fd_ = fd;
}

void EnginePeer::close_socket() {
  std::lock_guard lock(mu_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void EnginePeer::reopen_socket() { open_socket(); }

std::vector<std::vector<std::uint8_t>> EnginePeer::datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

std::size_t EnginePeer::datagram_count() const {
  std::lock_guard lock(mu_);
  return datagrams_.size();
}

std::vector<std::vector<std::uint8_t>> EnginePeer::packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

bool EnginePeer::has_session() const {
  std::lock_guard lock(mu_);
  return session_->has_current_session();
}

bool EnginePeer::send_packet(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (!last_from_ || fd_ < 0) return false;
  std::vector<std::uint8_t> out(wg::data_message_size(packet.size()) + wg::kMaxControlSize);
  auto a = session_->encapsulate(packet, now(), out);
  if (a.kind != wg::Action::Kind::ToNetwork) return false;
  sockaddr_storage ss{};
  socklen_t len = last_from_->to_sockaddr(ss);
  return ::sendto(fd_, a.data.data(), a.data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) >= 0;
}

bool EnginePeer::start_handshake() {
  std::lock_guard lock(mu_);
  if (!last_from_ || fd_ < 0) return false;
  std::array<std::uint8_t, wg::kMaxControlSize> out{};
  auto a = session_->force_handshake(now(), out);
  if (a.kind != wg::Action::Kind::ToNetwork) return false;
  sockaddr_storage ss{};
  socklen_t len = last_from_->to_sockaddr(ss);
  return ::sendto(fd_, a.data.data(), a.data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) >= 0;
}

void EnginePeer::serve() {
  std::vector<std::uint8_t> buf(65536), out(wg::data_message_size(65535));
  std::array<std::uint8_t, wg::kMaxControlSize> ctl{};
  auto next_tick = now();
  auto send_to = [&](int fd, const SocketAddr& to, std::span<const std::uint8_t> d) {
    sockaddr_storage ss{};
    socklen_t len = to.to_sockaddr(ss);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  };
  while (!stop_) {
    int fd = fd_.load();
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    if (fd_ != fd || fd < 0) continue;  // closed meanwhile: the number may belong to someone else now
    if (now() >= next_tick) {
      next_tick = now() + std::chrono::milliseconds(250);
      auto a = session_->update_timers(now(), ctl);
      if (a.kind == wg::Action::Kind::ToNetwork && last_from_) send_to(fd, *last_from_, a.data);
    }
    for (;;) {
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      datagrams_.emplace_back(buf.begin(), buf.begin() + n);
      if (options_.mode == Mode::Silent) continue;
      auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!src) continue;
      last_from_ = src;
      auto packet = wg::classify(std::span<std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!packet) continue;
      if (options_.mode == Mode::GarbageFirst && packet->type == wg::MessageType::Initiation) {
        const std::vector<std::vector<std::uint8_t>> junk = {
            {1, 2, 3}, std::vector<std::uint8_t>(148, 0xff), std::vector<std::uint8_t>(92, 0x02),
            std::vector<std::uint8_t>(40, 0x04)};
        for (const auto& j : junk) send_to(fd, *src, j);
      }
      auto a = session_->decapsulate(*packet, address_bytes(*src), now(), ctl);
      if (a.kind == wg::Action::Kind::ToNetwork) {
        send_to(fd, *src, a.data);
      } else if (a.kind == wg::Action::Kind::ToTunnel) {
        packets_.emplace_back(a.data.begin(), a.data.end());
        if (options_.on_packet) {
          if (auto reply = options_.on_packet(a.data)) {
            auto r = session_->encapsulate(*reply, now(), out);
            if (r.kind == wg::Action::Kind::ToNetwork) send_to(fd, *src, r.data);
          }
        }
      }
    }
  }
}

}  // namespace teskal::testing
