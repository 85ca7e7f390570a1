// The WireGuard transport's I/O, and the handshake's retries and give-up at connect (WgTunnel::handshake:
// kHandshakeAttempts initiations, kAttemptWait apart, then "handshake_timeout"); the handshake's messages are in
// handshake.cpp, its timers in wg_session.cpp.
#include "transport/wireguard/wg.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/time.hpp"
#include "transport/wireguard/wg_session.hpp"

namespace teskal::transport::wireguard {
namespace {

constexpr std::string_view kLogTarget = "teskal_transport::wg";
constexpr std::size_t kReceiveBuffer = 2048;
constexpr std::size_t kMaxPacket = 65535;
constexpr rt::Duration kTick = std::chrono::milliseconds(250);
constexpr int kHandshakeAttempts = 5;
constexpr rt::Duration kAttemptWait = std::chrono::seconds(1);
constexpr std::uint16_t kPersistentKeepalive = 25;
constexpr std::uint64_t kHandshakeLimit = 100;

using Descriptor = asio::posix::stream_descriptor;

Instant instant(rt::TimePoint t) { return t.time_since_epoch(); }
std::string os_error(int e) { return std::system_category().message(e); }

// The relay's address as the engine binds cookies to it.
std::vector<std::uint8_t> address_bytes(const SocketAddr& a) {
  std::vector<std::uint8_t> b(a.ip.data(), a.ip.data() + a.ip.size());
  b.push_back(static_cast<std::uint8_t>(a.port >> 8));
  b.push_back(static_cast<std::uint8_t>(a.port));
  return b;
}

std::optional<SocketAddr> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<SocketAddr> out;
  for (auto* ai = res; ai && !out; ai = ai->ai_next) out = SocketAddr::from_sockaddr(ai->ai_addr);
  ::freeaddrinfo(res);
  return out;
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool coin() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return gen() & 1;
}

class WgTunnel final : public Tunnel {
 public:
  WgTunnel(const rt::Executor& ex, int fd, int tx_fd, std::unique_ptr<Session> session, std::vector<std::uint8_t> peer)
      : rx_(ex, fd),
        tx_(ex, tx_fd),
        session_(std::move(session)),
        peer_(std::move(peer)),
        rx_buf_(kReceiveBuffer),
        tx_buf_(data_message_size(kMaxPacket)),
        next_tick_(rt::Clock::now()) {}

  std::string debug() const override {
    auto s = stats();
    return fmt::format(
        "WgTunnel {{ stats: TunnelStats {{ tx_bytes: {}, rx_bytes: {}, rtt_ms: {}, stream_fallback_tx: {}, "
        "stream_fallback_rx: {} }} }}",
        s.tx_bytes, s.rx_bytes, s.rtt_ms ? fmt::format("Some({})", *s.rtt_ms) : "None", s.stream_fallback_tx,
        s.stream_fallback_rx);
  }

  rt::awaitable<Result<void, TransportError>> handshake();

  rt::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) override {
    Action a;
    {
      std::lock_guard lock(mu_);
      a = session_->encapsulate(packet, instant(rt::Clock::now()), tx_buf_);
      if (a.kind != Action::Kind::ToNetwork) co_return ok_v;
      stats_.tx_bytes += a.data.size();
    }
    if (!co_await send_datagram(tx_, a.data)) co_return err(TransportError::unreachable());
    co_return ok_v;
  }

  rt::awaitable<Result<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override;

  TunnelStats stats() const override {
    std::lock_guard lock(mu_);
    TunnelStats s = stats_;
    s.rtt_ms = session_->rtt_ms();
    return s;
  }
  std::vector<IpNetwork> addresses() const override { return {}; }
  std::optional<IpAddr> remote_ip() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(const_cast<Descriptor&>(rx_).native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return std::nullopt;
    auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    if (!a) return std::nullopt;
    return a->ip;
  }
  std::shared_ptr<Migrator> migrator() const override { return nullptr; }

 private:
  enum class Read : std::uint8_t { Datagram, Empty, Failed };

  // One datagram into the receive buffer without waiting. A refusal is the leftover of an ICMP
  // port-unreachable for an earlier datagram. While connecting it fails the connect, so that the race moves
  // on at once; on an established tunnel the relay may just be restarting, so it is not a failure there.
  Read read_one(std::size_t& n, bool refusal_fails = false) {
    for (;;) {
      ssize_t r = ::recv(rx_.native_handle(), rx_buf_.data(), rx_buf_.size(), 0);
      if (r >= 0) {
        n = static_cast<std::size_t>(r);
        return Read::Datagram;
      }
      if (errno == ECONNREFUSED && refusal_fails) return Read::Failed;
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::Empty;
      return Read::Failed;
    }
  }

  // Sends one datagram, waiting for room when the socket buffer is full. A pending refusal (see read_one)
  // fails a send once without sending; the send is then repeated.
  static rt::awaitable<bool> send_datagram(Descriptor& d, std::span<const std::uint8_t> data) {
    int refusals = 0;
    for (;;) {
      ssize_t r = ::send(d.native_handle(), data.data(), data.size(), 0);
      if (r >= 0) co_return true;
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED && ++refusals <= 3) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await d.async_wait(Descriptor::wait_write, rt::use_awaitable);
        continue;
      }
      co_return false;
    }
  }

  // Waits until the socket is readable (true) or `deadline` passes (false).
  rt::awaitable<bool> readable_before(rt::TimePoint deadline) {
    using namespace asio::experimental::awaitable_operators;
    rt::Timer timer(rx_.get_executor(), deadline);
    auto r = co_await (rx_.async_wait(Descriptor::wait_read, rt::use_awaitable) ||
                       timer.async_wait(rt::use_awaitable));
    co_return r.index() == 0;
  }

  // Hands a datagram just read to the engine; sends what it answers for the relay.
  rt::awaitable<Result<Action, TransportError>> take(std::size_t n) {
    auto packet = classify(std::span<std::uint8_t>(rx_buf_.data(), n));
    if (!packet) co_return Action::none();
    Action a;
    {
      std::lock_guard lock(mu_);
      a = session_->decapsulate(*packet, peer_, instant(rt::Clock::now()), ctl_buf_);
    }
    if (a.kind == Action::Kind::ToNetwork) {
      if (!co_await send_datagram(rx_, a.data)) co_return err(TransportError::unreachable());
      co_return Action::none();
    }
    co_return a;
  }

  // One pass of the engine's timers; an error result ends recv.
  rt::awaitable<std::optional<TransportError>> tick(rt::TimePoint now) {
    next_tick_ = now + kTick;  // one period after this tick, however late it is
    Action a;
    bool expired = false;
    {
      std::lock_guard lock(mu_);
      a = session_->update_timers(instant(now), ctl_buf_);
      expired = session_->handshake_expired();
    }
    if (a.kind == Action::Kind::ToNetwork) {
      if (!co_await send_datagram(rx_, a.data)) co_return TransportError::unreachable();
    } else if (a.kind == Action::Kind::Fail) {
      log::debug(kLogTarget, "wireguard timer error", {{"e", error_text(a.error)}});
      if (expired) co_return TransportError::handshake_timeout();
    }
    co_return std::nullopt;
  }

  // Two descriptors of one socket: recv (and the connect before it) waits and sends through rx_, send through
  // tx_, so that the two never share a descriptor object across threads.
  Descriptor rx_;
  Descriptor tx_;
  mutable std::mutex mu_;  // the engine and the counters: send and recv may run on different threads
  std::unique_ptr<Session> session_;
  TunnelStats stats_;
  std::vector<std::uint8_t> peer_;
  std::vector<std::uint8_t> rx_buf_;
  std::vector<std::uint8_t> tx_buf_;
  std::array<std::uint8_t, kMaxControlSize> ctl_buf_{};  // recv's own answers
  rt::TimePoint next_tick_;
};

rt::awaitable<Result<void, TransportError>> WgTunnel::handshake() {
  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    Action init;
    {
      std::lock_guard lock(mu_);
      init = session_->force_handshake(instant(rt::Clock::now()), ctl_buf_);
    }
    if (init.kind == Action::Kind::ToNetwork && !co_await send_datagram(rx_, init.data))
      co_return err(TransportError::unreachable());
    const rt::TimePoint deadline = rt::Clock::now() + kAttemptWait;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (session_->has_current_session()) co_return ok_v;
      }
      if (rt::Clock::now() >= deadline) break;
      std::size_t n = 0;
      switch (read_one(n, true)) {
        case Read::Failed: co_return err(TransportError::unreachable());
        case Read::Empty:
          if (!co_await readable_before(deadline)) break;
          continue;
        case Read::Datagram: {
          auto r = co_await take(n);
          if (!r) co_return err(std::move(r).error());
          continue;
        }
      }
      break;
    }
  }
  co_return err(TransportError::handshake_timeout());
}

rt::awaitable<Result<std::size_t, TransportError>> WgTunnel::recv(std::span<std::uint8_t> buf) {
  for (;;) {
    auto now = rt::Clock::now();
    const bool tick_due = now >= next_tick_;
    // When both are ready, either may go first, so neither can starve the other.
    if (tick_due && coin()) {
      if (auto e = co_await tick(now)) co_return err(std::move(*e));
      continue;
    }
    std::size_t n = 0;
    switch (read_one(n)) {
      case Read::Failed: co_return err(TransportError::unreachable());
      case Read::Empty:
        if (tick_due) {
          if (auto e = co_await tick(now)) co_return err(std::move(*e));
        } else {
          co_await readable_before(next_tick_);
        }
        continue;
      case Read::Datagram: break;
    }
    {
      std::lock_guard lock(mu_);
      stats_.rx_bytes += n;
    }
    auto r = co_await take(n);
    if (!r) co_return err(std::move(r).error());
    if (r->kind != Action::Kind::ToTunnel) continue;
    const std::size_t len = std::min(r->data.size(), buf.size());
    std::memcpy(buf.data(), r->data.data(), len);
    co_return len;
  }
}

}  // namespace

Result<Key, TransportError> parse_key(std::string_view text) {
  std::array<std::uint8_t, kKeyLen + 1> raw{};
  auto n = base64_decode_into(text, raw);
  if (!n || *n != kKeyLen) {
    secure_zero(raw.data(), raw.size());
    return err(TransportError::io("invalid WireGuard key"));
  }
  Key key(std::span<const std::uint8_t, kKeyLen>(raw.data(), kKeyLen));
  secure_zero(raw.data(), raw.size());
  return key;
}

std::string WgTransport::debug() const {
  return fmt::format("WgTransport {{ socket_hook: {}, resolver: {} }}", static_cast<bool>(socket_hook_),
                     static_cast<bool>(resolver_));
}

rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> WgTransport::connect(const Endpoint& endpoint,
                                                                                    const Credentials& credentials) {
  if (auto e = check_connect_inputs(TransportKind::Wg, Credentials::Kind::WgKey, endpoint, credentials))
    co_return err(std::move(*e));
  auto private_key = parse_key(credentials.value.expose());
  if (!private_key) co_return err(std::move(private_key).error());
  if (!endpoint.wg_public_key) co_return err(TransportError::unsupported());
  auto relay_key = parse_key(*endpoint.wg_public_key);
  if (!relay_key) co_return err(std::move(relay_key).error());

  std::optional<SocketAddr> relay;
  if (resolver_) relay = resolver_(endpoint.host, endpoint.port);
  if (!relay) {
    // A named callable: GCC 12 mishandles a capturing lambda built inside a co_await expression.
    auto lookup = [host = endpoint.host, port = endpoint.port] { return system_resolve(host, port); };
    relay = co_await rt::spawn_blocking(std::move(lookup));
  }
  if (!relay) co_return err(TransportError::unreachable());

  const int family = relay->ip.is_v4() ? AF_INET : AF_INET6;
  FdGuard sock{::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) co_return err(TransportError::io(os_error(errno)));
  sockaddr_storage local{};
  socklen_t local_len = SocketAddr{IpAddr::unspecified(relay->ip.family()), 0}.to_sockaddr(local);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0)
    co_return err(TransportError::io(os_error(errno)));
  if (socket_hook_) socket_hook_(sock.fd);
  sockaddr_storage remote{};
  socklen_t remote_len = relay->to_sockaddr(remote);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0)
    co_return err(TransportError::io(os_error(errno)));
  FdGuard tx{::fcntl(sock.fd, F_DUPFD_CLOEXEC, 0)};
  if (tx.fd < 0) co_return err(TransportError::io(os_error(errno)));

  SessionConfig config;
  config.private_key = *private_key;
  std::memcpy(config.peer_public.data(), relay_key->data(), kKeyLen);
  config.persistent_keepalive = kPersistentKeepalive;
  const auto own_public = x25519_public(*private_key);
  auto session = std::make_unique<Session>(std::move(config), IndexAllocator(),
                                           RateLimiter(own_public, kHandshakeLimit), instant(rt::Clock::now()));
  const int rx_fd = sock.release();
  const int tx_fd = tx.release();
  auto tunnel = std::make_unique<WgTunnel>(co_await rt::this_executor, rx_fd, tx_fd, std::move(session),
                                           address_bytes(*relay));
  auto shaken = co_await tunnel->handshake();
  if (!shaken) co_return err(std::move(shaken).error());
  co_return std::unique_ptr<Tunnel>(std::move(tunnel));
}

}  // namespace teskal::transport::wireguard
