// The WireGuard transport's I/O (data in batches: datagram_batch.hpp), and the handshake's retries and give-up
// at connect (WgTunnel::handshake: kHandshakeAttempts initiations, kAttemptWait apart, then
// "handshake_timeout"); the handshake's messages are in handshake.cpp, its timers in wg_session.cpp.
#include "transport/wireguard/wg.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/rt/oneshot.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/time.hpp"
#include "transport/wireguard/datagram_batch.hpp"
#include "transport/wireguard/wg_session.hpp"

namespace teskal::transport::wireguard {
namespace {

constexpr std::string_view kLogTarget = "teskal_transport::wg";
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

// Room for the bursts a relay sends while this side is busy decrypting: a full receive buffer drops
// datagrams, and each drop is a packet the tunnelled TCP must send again. The forced form goes past the
// system's cap, which a privileged service may; otherwise the capped one is the best there is. (On Windows
// SO_RCVBUF and SO_SNDBUF have no such cap.)
void size_socket_buffers(int fd) {
  constexpr int kBuffer = 4 << 20;
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, forced, &kBuffer, sizeof kBuffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kBuffer, sizeof kBuffer);
}

bool coin() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return gen() & 1;
}

// The sending half of a tunnel. send() seals each packet straight into the filling one of two batches of
// datagrams. A full batch is handed to a send job on the tunnel's own strand, so its system call (and the
// kernel's work on it) overlaps the sealing of the next batch when a second thread is free. What is left
// when the sending task pauses goes too: that flush is posted to the task's strand, so it runs only once the
// task stops producing for now. A burst thus leaves together, and a lone packet is not held back.
struct TxPath : std::enable_shared_from_this<TxPath> {
  using Waiters = std::deque<std::shared_ptr<rt::detail::WaitNode>>;

  TxPath(const rt::Executor& ex, int fd)
      : sock(ex, fd), batches{SendBatch(segmentation_available(fd)), SendBatch(segmentation_available(fd))} {}

  SendBatch& filling() { return batches[filling_index]; }

  // Under mu: hands the filling batch to the send job when none is running. True when the caller is to run
  // the job itself (inline), false when it was posted or nothing was to be sent.
  bool start_send_locked(bool inline_job) {
    if (sending || closed || error || filling().empty()) return false;
    filling_index ^= 1;
    sending = true;
    flush_wanted = false;
    if (inline_job) return true;
    asio::post(sock.get_executor(), [self = shared_from_this()] { self->send_job(); });
    return false;
  }

  // Sends the batch handed over, and the next one when it filled meanwhile. Only the job touches the batch
  // it sends, so the system call runs without the lock.
  void send_job() {
    for (bool again = true; again;) {
      again = false;
      SendBatch* batch = nullptr;
      {
        std::lock_guard lock(mu);
        if (closed) {
          sending = false;
          return;
        }
        batch = &batches[filling_index ^ 1];
      }
      int e = 0;
      const auto r = batch->flush(sock.native_handle(), e);
      Waiters woken;
      {
        std::lock_guard lock(mu);
        switch (r) {
          case SendBatch::Flush::Done:
            sending = false;
            // A batch that filled meanwhile, or the rest of a burst whose sender has paused, goes next.
            if (filling().should_flush() || flush_wanted) again = start_send_locked(true);
            break;
          case SendBatch::Flush::Failed:
            log::debug(kLogTarget, "wireguard send failed", {{"e", os_error(e)}});
            error = TransportError::unreachable();
            sending = false;
            break;
          case SendBatch::Flush::WouldBlock:
            if (closed) {
              sending = false;
              break;
            }
            sock.async_wait(Descriptor::wait_write, [self = shared_from_this()](std::error_code ec) {
              if (ec) {
                std::lock_guard guard(self->mu);
                self->sending = false;
                return;
              }
              self->send_job();
            });
            break;
        }
        woken = room.take_all();
      }
      rt::detail::wake_all(std::move(woken));
    }
  }

  // The sending task has paused: send what it left.
  void flush_on_pause() {
    bool run = false;
    {
      std::lock_guard lock(mu);
      flush_posted = false;
      if (sending)
        flush_wanted = !filling().empty();
      else
        run = start_send_locked(true);
    }
    if (run) send_job();
  }

  void close() {
    Waiters woken;
    {
      std::lock_guard lock(mu);
      closed = true;
      std::error_code ignored;
      sock.cancel(ignored);
      woken = room.take_all();
    }
    rt::detail::wake_all(std::move(woken));
  }

  std::mutex mu;
  Descriptor sock;
  std::array<SendBatch, 2> batches;
  unsigned filling_index = 0;  // the other one is the send job's while `sending`
  bool sending = false;        // a send job is posted, running, or waiting for room in the socket
  bool flush_wanted = false;   // the sender paused while a job ran: send the rest after it
  bool flush_posted = false;   // a flush waits on the sending task's strand
  bool closed = false;
  std::optional<TransportError> error;  // the socket refused for good; every later send fails with it
  rt::detail::WaitList room;            // senders waiting for a batch to drain
};

class WgTunnel final : public Tunnel {
 public:
  WgTunnel(const rt::Executor& ex, int fd, int tx_fd, std::unique_ptr<Session> session, std::vector<std::uint8_t> peer)
      : rx_(ex, fd),
        tx_(std::make_shared<TxPath>(ex, tx_fd)),
        session_(std::move(session)),
        peer_(std::move(peer)),
        next_tick_(rt::Clock::now()) {
    ready_.reserve(kOpenAhead);
  }
  ~WgTunnel() override { tx_->close(); }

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
    const auto ex = co_await rt::this_executor;
    const std::size_t need = std::max(data_message_size(packet.size()), kMaxControlSize);
    auto tx = tx_;
    for (;;) {
      bool run = false;
      {
        std::lock_guard lock(tx->mu);
        if (tx->error) co_return err(*tx->error);
        if (tx->closed) co_return err(TransportError::unreachable());
        if (tx->filling().has_room(need)) {
          seal(*tx, packet, need);
          if (tx->filling().should_flush()) {
            tx->start_send_locked(false);
          } else if (!tx->flush_posted) {
            tx->flush_posted = true;
            asio::post(ex, [tx] { tx->flush_on_pause(); });
          }
          co_return ok_v;
        }
        // Full, and the other batch still on its way: the send job runs here when it is not running yet.
        run = tx->start_send_locked(true);
      }
      if (run) {
        tx->send_job();
        continue;
      }
      co_await rt::detail::wait_on(tx, tx->mu, tx->room, [t = tx.get(), need] {
        return t->error || t->closed || !t->sending || t->filling().has_room(need);
      });
    }
  }

  rt::awaitable<Result<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override;

  TunnelStats stats() const override {
    std::lock_guard lock(mu_);
    TunnelStats s = stats_;
    s.tx_bytes = tx_bytes_.load(std::memory_order_relaxed);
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
  // Seals one packet into the batch (under tx.mu): its data message, or the handshake initiation the engine
  // sends instead when it has no session yet.
  void seal(TxPath& tx, std::span<const std::uint8_t> packet, std::size_t need) {
    Action a;
    {
      std::lock_guard lock(mu_);
      a = session_->encapsulate(packet, instant(rt::Clock::now()), tx.filling().room(need));
    }
    if (a.kind != Action::Kind::ToNetwork) return;
    tx.filling().commit(a.data.size());
    tx_bytes_.fetch_add(a.data.size(), std::memory_order_relaxed);
  }

  // The next datagram of the receive batch, reading a new batch when it is spent; Empty when nothing waits.
  // While connecting, a refusal left by an ICMP port-unreachable fails the connect, so that the race moves on
  // at once; on an established tunnel it does not (the relay may just be restarting).
  ReceiveBatch::Read next_datagram(std::span<std::uint8_t>& d, bool refusal_fails = false) {
    for (;;) {
      if (auto n = rx_batch_.next()) {
        d = *n;
        return ReceiveBatch::Read::Some;
      }
      int e = 0;
      const auto r = rx_batch_.read(rx_.native_handle(), e, refusal_fails);
      if (r == ReceiveBatch::Read::Failed) log::debug(kLogTarget, "wireguard receive failed", {{"e", os_error(e)}});
      if (r != ReceiveBatch::Read::Some) return r;
    }
  }

  // Sends one control datagram (handshake, keep-alive, cookie), waiting for room when the socket is full.
  // A pending refusal fails a send once without sending; the send is then repeated.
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

  // Waits until the socket is readable or has an error to report (true), or `deadline` passes (false).
  // Readiness is edge-triggered and Asio never retries a plain wait: an edge that the reactor took on another
  // thread after our last empty read, but before this wait was queued, would never wake it (a lone ICMP
  // refusal would hang the connect). So the wait is queued first and the socket looked at once more.
  // The timer usually loses: its cancellation comes back as an error code, not as an exception, since this
  // runs each time the socket runs dry.
  rt::awaitable<bool> readable_before(rt::TimePoint deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto [woken, wake] = rt::oneshot<bool>();
    rx_.async_wait(Descriptor::wait_read, [w = std::move(woken)](const std::error_code&) mutable { w.send(true); });
    pollfd p{rx_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      rx_.cancel();
      co_return true;
    }
    rt::Timer timer(rx_.get_executor(), deadline);
    std::error_code timer_ec;
    auto r = co_await (wake.recv() || timer.async_wait(asio::redirect_error(rt::use_awaitable, timer_ec)));
    if (r.index() != 0) rx_.cancel();
    co_return r.index() == 0;
  }

  // Hands a datagram just read to the engine (transport data is decrypted in place). A plain call, not a
  // coroutine: it runs once per packet. The counters start with the tunnel, after the handshake.
  Action take(std::span<std::uint8_t> datagram, rt::TimePoint now, bool counted) {
    std::lock_guard lock(mu_);
    return take_locked(datagram, now, counted);
  }
  Action take_locked(std::span<std::uint8_t> datagram, rt::TimePoint now, bool counted) {
    if (counted) stats_.rx_bytes += datagram.size();
    auto packet = classify(datagram);
    if (!packet) return Action::none();
    return session_->decapsulate(*packet, peer_, instant(now), ctl_buf_);
  }

  // Opens the datagrams waiting in the receive batch, up to kOpenAhead of them, under one hold of the engine's
  // lock, so that recv then hands their packets out back to back: the tunnel device gets them as a burst, and
  // its reader wakes once for several packets rather than once each. Stops early at a control answer (it
  // lives in ctl_buf_ until sent). False when the batch was spent before any datagram was taken.
  bool open_ahead(rt::TimePoint now) {
    ready_.clear();
    ready_head_ = 0;
    auto d = rx_batch_.next();
    if (!d) return false;
    std::lock_guard lock(mu_);
    for (;;) {
      const Action a = take_locked(*d, now, true);
      if (a.kind == Action::Kind::ToTunnel) ready_.push_back(a.data);
      if (a.kind == Action::Kind::ToNetwork) {
        control_ = a.data;
        return true;
      }
      if (ready_.size() >= kOpenAhead) return true;
      d = rx_batch_.next();
      if (!d) return true;
    }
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

  // Two descriptors of one socket: recv (and the connect before it) reads, waits and sends its control
  // answers through rx_; data leaves through the sending half's own, so the two never share a descriptor
  // object across threads.
  Descriptor rx_;
  std::shared_ptr<TxPath> tx_;
  mutable std::mutex mu_;  // the engine and the receive counters: send and recv may run on different threads
  std::unique_ptr<Session> session_;
  TunnelStats stats_;
  std::atomic<std::uint64_t> tx_bytes_{0};
  std::vector<std::uint8_t> peer_;
  ReceiveBatch rx_batch_;
  std::array<std::uint8_t, kMaxControlSize> ctl_buf_{};  // recv's own answers
  static constexpr std::size_t kOpenAhead = 32;
  std::vector<std::span<std::uint8_t>> ready_;  // packets opened ahead, still in the receive batch, for recv
  std::size_t ready_head_ = 0;
  std::span<std::uint8_t> control_;  // an answer of the engine (in ctl_buf_) for recv to send
  rt::TimePoint next_tick_;
  bool coalescing_asked_ = false;  // recv's own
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
      std::span<std::uint8_t> d;
      switch (next_datagram(d, true)) {
        case ReceiveBatch::Read::Failed: co_return err(TransportError::unreachable());
        case ReceiveBatch::Read::Empty:
          if (!co_await readable_before(deadline)) break;
          continue;
        case ReceiveBatch::Read::Some: {
          const Action a = take(d, rt::Clock::now(), false);
          if (a.kind == Action::Kind::ToNetwork && !co_await send_datagram(rx_, a.data))
            co_return err(TransportError::unreachable());
          continue;
        }
      }
      break;
    }
  }
  co_return err(TransportError::handshake_timeout());
}

rt::awaitable<Result<std::size_t, TransportError>> WgTunnel::recv(std::span<std::uint8_t> buf) {
  // Coalesced receive is asked for once data may flow, not during the connect: the first socket on the
  // machine to ask for it makes the kernel patch its code on every CPU, which took a third of a
  // millisecond here, and the handshake's few datagrams gain nothing from it.
  if (!coalescing_asked_) {
    coalescing_asked_ = true;
    enable_coalesced_receive(rx_.native_handle());
  }
  for (;;) {
    if (ready_head_ < ready_.size()) {
      const auto p = ready_[ready_head_++];
      const std::size_t len = std::min(p.size(), buf.size());
      std::memcpy(buf.data(), p.data(), len);
      co_return len;
    }
    if (!control_.empty()) {
      const auto c = std::exchange(control_, {});
      if (!co_await send_datagram(rx_, c)) co_return err(TransportError::unreachable());
      continue;
    }
    auto now = rt::Clock::now();
    const bool tick_due = now >= next_tick_;
    // When both are ready, either may go first, so neither can starve the other.
    if (tick_due && coin()) {
      if (auto e = co_await tick(now)) co_return err(std::move(*e));
      continue;
    }
    if (open_ahead(now)) continue;
    int e = 0;
    switch (rx_batch_.read(rx_.native_handle(), e)) {
      case ReceiveBatch::Read::Failed:
        log::debug(kLogTarget, "wireguard receive failed", {{"e", os_error(e)}});
        co_return err(TransportError::unreachable());
      case ReceiveBatch::Read::Empty:
        if (tick_due) {
          if (auto failed = co_await tick(now)) co_return err(std::move(*failed));
        } else {
          co_await readable_before(next_tick_);
        }
        continue;
      case ReceiveBatch::Read::Some: continue;
    }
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
  // An address literal needs no lookup, and so no trip through the blocking pool.
  if (!relay) {
    if (auto literal = IpAddr::parse(endpoint.host)) relay = SocketAddr{*literal, endpoint.port};
  }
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
  size_socket_buffers(sock.fd);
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
