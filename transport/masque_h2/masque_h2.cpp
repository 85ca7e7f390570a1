#include "transport/masque_h2/masque_h2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <cstring>
#include <mutex>

#include "common/log.hpp"
#include "common/rt/task.hpp"
#include "common/rt/time.hpp"
#include "common/rt/wait_list.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/masque/connect_ip_request.hpp"
#include "transport/masque/response_head.hpp"
#include "transport/masque_h2/h2_pump.hpp"
#include "transport/tls/settings.hpp"
#include "transport/tls/stream.hpp"

namespace teskal::transport::masque_h2 {

namespace {

constexpr std::string_view kLog = "teskal_transport::masque";
constexpr auto kConnectDeadline = std::chrono::seconds(6);
constexpr std::size_t kReadChunk = 16384;
// Capsules waiting for the connection task; a sender waits while this much is queued.
constexpr std::size_t kSendBuffer = 1 << 20;
constexpr std::int32_t kWindow = 8 << 20;
// Bytes the tunnel has taken are handed back to the flow control in batches, and whenever it runs dry.
constexpr std::size_t kConsumeBatch = 1 << 20;
// The PING that asks a relay whose first SETTINGS frame did not allow extended CONNECT whether a later one does.
constexpr std::uint8_t kSettingsProbe[8] = {'c', 'o', 'n', 'n', 'e', 'c', 't', '?'};

// What the connection task and the connect / tunnel operations share. The nghttp2 session itself is only
// touched by the connection task.
struct Shared {
  std::mutex mu;
  // Whether the relay allows extended CONNECT: unknown until a SETTINGS frame allows it, or until the ACK of
  // the PING sent after its first SETTINGS frame (every SETTINGS frame it sent before has then arrived).
  enum class ConnectProtocol : std::uint8_t { Unknown, Allowed, Refused };
  ConnectProtocol connect_protocol = ConnectProtocol::Unknown;
  bool ended = false;  // the connection is gone
  std::optional<masque::ConnectIpRequest> request;
  std::optional<unsigned> status;
  bool remote_ended = false;   // the relay ended or reset its side
  bool stream_closed = false;  // no more data can go out on the stream
  // Capsules for the relay; the connection task turns them into DATA frames.
  std::vector<std::uint8_t> out;
  std::size_t out_head = 0;
  bool data_deferred = false;
  // Stream bytes from the relay.
  masque::CapsuleStream in{2 * kReadChunk};
  std::uint64_t rx_seq = 0;
  std::size_t to_consume = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::vector<IpNetwork> addresses;
  rt::detail::WaitList recv_waiters;  // connect and recv
  rt::detail::WaitList send_waiters;
  Wakeup wakeup;

  std::size_t out_size() const { return out.size() - out_head; }
};

using WakeNodes = std::deque<std::shared_ptr<rt::detail::WaitNode>>;

void wake(WakeNodes nodes) { rt::detail::wake_all(std::move(nodes)); }

// The task that drives one HTTP/2 connection for a connect and then its tunnel.
class Conn {
 public:
  Conn(std::shared_ptr<Shared> sh, std::unique_ptr<tls::TlsStream> tls) : sh_(std::move(sh)), tls_(std::move(tls)) {}
  ~Conn() { finish(); }

  rt::awaitable<void> run() {
    if (!open_session()) {
      finish();
      co_return;
    }
    auto reason = co_await pump_h2(session_.get(), *tls_, sh_->wakeup, [this] { each_turn(); });
    log::debug(kLog, "http/2 connection ended", {{"reason", reason}});
    finish();
  }

 private:
  bool open_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_option* opt = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Conn::on_frame_recv);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Conn::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Conn::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Conn::on_stream_close);
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
    nghttp2_session* s = nullptr;
    const int rv = nghttp2_session_client_new2(&s, cbs, this, opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
    if (rv != 0) return false;
    session_.reset(s);
    const nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384},
    };
    return nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, std::size(iv)) == 0 &&
           nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, kWindow) == 0;
  }

  void finish() {
    WakeNodes nodes;
    {
      std::lock_guard lock(sh_->mu);
      if (sh_->ended) return;
      sh_->ended = true;
      sh_->stream_closed = true;
      sh_->request.reset();
      nodes = sh_->recv_waiters.take_all();
      auto more = sh_->send_waiters.take_all();
      nodes.insert(nodes.end(), more.begin(), more.end());
    }
    wake(std::move(nodes));
  }

  // Work asked for by the other tasks. nghttp2 is called outside the lock: its callbacks take it.
  void each_turn() {
    std::optional<masque::ConnectIpRequest> request;
    bool resume = false;
    std::size_t consume = 0;
    {
      std::lock_guard lock(sh_->mu);
      if (stream_id_ < 0 && sh_->request) {
        request = std::move(sh_->request);
        sh_->request.reset();
      }
      if (sh_->data_deferred && sh_->out_size() > 0) {
        sh_->data_deferred = false;
        resume = true;
      }
      consume = std::exchange(sh_->to_consume, 0);
    }
    if (request) submit(*request);
    if (resume) nghttp2_session_resume_data(session_.get(), stream_id_);
    if (consume && stream_id_ > 0) nghttp2_session_consume(session_.get(), stream_id_, consume);
  }

  void submit(const masque::ConnectIpRequest& req) {
    std::vector<nghttp2_nv> nv;
    for (const auto& f : req.fields()) {
      // The token is never put in the header compression table.
      const std::uint8_t flags = f.name == masque::kTokenHeader ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                    flags});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &Conn::read_out;
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nv.data(), nv.size(), &provider, this);
    if (id < 0) {
      WakeNodes nodes;
      {
        std::lock_guard lock(sh_->mu);
        sh_->remote_ended = sh_->stream_closed = true;
        nodes = sh_->recv_waiters.take_all();
      }
      wake(std::move(nodes));
      return;
    }
    stream_id_ = id;
  }

  static Conn& self(void* user) { return *static_cast<Conn*>(user); }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    WakeNodes nodes;
    using ConnectProtocol = Shared::ConnectProtocol;
    // A relay may allow extended CONNECT in any SETTINGS frame, not only its first (and may never take it back).
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      const bool allowed = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
      if (!allowed && !c.probe_sent_) {
        c.probe_sent_ = true;
        if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, kSettingsProbe) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      std::lock_guard lock(c.sh_->mu);
      if (allowed && c.sh_->connect_protocol == ConnectProtocol::Unknown) {
        c.sh_->connect_protocol = ConnectProtocol::Allowed;
        nodes = c.sh_->recv_waiters.take_all();
      }
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) && c.probe_sent_ &&
        std::memcmp(frame->ping.opaque_data, kSettingsProbe, sizeof frame->ping.opaque_data) == 0) {
      std::lock_guard lock(c.sh_->mu);
      if (c.sh_->connect_protocol == ConnectProtocol::Unknown) {
        c.sh_->connect_protocol = ConnectProtocol::Refused;
        nodes = c.sh_->recv_waiters.take_all();
      }
    }
    if (c.stream_id_ > 0 && frame->hd.stream_id == c.stream_id_) {
      std::lock_guard lock(c.sh_->mu);
      if (frame->hd.type == NGHTTP2_HEADERS && !c.sh_->status) {
        // nghttp2 has already refused a response section without a valid status.
        (void)c.head_.end_section();
        if (auto s = c.head_.final_status()) {
          c.sh_->status = s;
          nodes = c.sh_->recv_waiters.take_all();
        }
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        c.sh_->remote_ended = true;
        auto more = c.sh_->recv_waiters.take_all();
        nodes.insert(nodes.end(), more.begin(), more.end());
      }
    }
    wake(std::move(nodes));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c.stream_id_) return 0;
    if (!c.head_.field({reinterpret_cast<const char*>(name), namelen}, {reinterpret_cast<const char*>(value), valuelen}))
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream: the request fails
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& c = self(user);
    if (stream_id != c.stream_id_) {
      nghttp2_session_consume(s, stream_id, len);
      return 0;
    }
    std::shared_ptr<rt::detail::WaitNode> waiter;
    {
      std::lock_guard lock(c.sh_->mu);
      c.sh_->in.append({data, len});
      c.sh_->rx_bytes += len;
      ++c.sh_->rx_seq;
      waiter = c.sh_->recv_waiters.take_one();
    }
    rt::detail::wake(std::move(waiter));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& c = self(user);
    if (stream_id != c.stream_id_) return 0;
    WakeNodes nodes;
    {
      std::lock_guard lock(c.sh_->mu);
      c.sh_->remote_ended = c.sh_->stream_closed = true;
      nodes = c.sh_->recv_waiters.take_all();
      auto more = c.sh_->send_waiters.take_all();
      nodes.insert(nodes.end(), more.begin(), more.end());
    }
    wake(std::move(nodes));
    return 0;
  }

  static ssize_t read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                          nghttp2_data_source*, void* user) {
    auto& c = self(user);
    std::shared_ptr<rt::detail::WaitNode> waiter;
    std::size_t n = 0;
    {
      std::lock_guard lock(c.sh_->mu);
      auto& sh = *c.sh_;
      n = std::min(length, sh.out_size());
      if (n == 0) {
        sh.data_deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      std::memcpy(buf, sh.out.data() + sh.out_head, n);
      sh.out_head += n;
      if (sh.out_head == sh.out.size()) {
        sh.out.clear();
        sh.out_head = 0;
      }
      waiter = sh.send_waiters.take_one();
    }
    rt::detail::wake(std::move(waiter));
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<Shared> sh_;
  std::unique_ptr<tls::TlsStream> tls_;
  NgSession session_;
  std::int32_t stream_id_ = -1;
  bool probe_sent_ = false;
  masque::ResponseHead head_;
};

rt::awaitable<void> run_connection(std::shared_ptr<Shared> sh, std::unique_ptr<tls::TlsStream> tls) {
  Conn conn(std::move(sh), std::move(tls));
  co_await conn.run();
}

template <class Ready>
rt::awaitable<void> wait_recv(const std::shared_ptr<Shared>& sh, Ready ready) {
  co_await rt::detail::wait_on(sh, sh->mu, sh->recv_waiters, std::move(ready));
}

class MasqueTunnel final : public Tunnel {
 public:
  MasqueTunnel(std::shared_ptr<Shared> sh, rt::ScopedTask conn, IpAddr remote)
      : sh_(std::move(sh)), conn_(std::move(conn)), remote_(remote) {}

  std::string debug() const override {
    auto s = stats();
    return fmt::format(
        "MasqueTunnel {{ stats: TunnelStats {{ tx_bytes: {}, rx_bytes: {}, rtt_ms: None, "
        "stream_fallback_tx: 0, stream_fallback_rx: 0 }} }}",
        s.tx_bytes, s.rx_bytes);
  }

  rt::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) override {
    auto& sh = *sh_;
    for (;;) {
      {
        std::unique_lock lock(sh.mu);
        if (sh.stream_closed) co_return err(TransportError::unreachable());
        if (sh.out_size() < kSendBuffer) {
          if (sh.out_head > 0 && sh.out_head >= sh.out.size() / 2) {
            sh.out.erase(sh.out.begin(), sh.out.begin() + static_cast<std::ptrdiff_t>(sh.out_head));
            sh.out_head = 0;
          }
          const std::size_t before = sh.out.size();
          masque::write_datagram_capsule(packet, sh.out);
          sh.tx_bytes += sh.out.size() - before;
          const bool kick = sh.data_deferred;
          lock.unlock();
          if (kick) sh.wakeup.raise();
          co_return ok_v;
        }
      }
      co_await rt::detail::wait_on(sh_, sh.mu, sh.send_waiters,
                                   [&] { return sh.stream_closed || sh.out_size() < kSendBuffer; });
    }
  }

  rt::awaitable<Result<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
    auto& sh = *sh_;
    for (;;) {
      std::uint64_t seen = 0;
      bool kick = false;
      {
        std::lock_guard lock(sh.mu);
        const std::size_t before = sh.in.size();
        auto r = sh.in.receive(buf);
        sh.to_consume += before - sh.in.size();
        if (!r) co_return err(TransportError::io(r.error().display()));
        if (*r) {
          kick = sh.to_consume >= kConsumeBatch;
          if ((*r)->kind == masque::CapsuleStream::Event::Kind::Addresses) sh.addresses = std::move((*r)->addresses);
          if ((*r)->kind == masque::CapsuleStream::Event::Kind::Packet) {
            const std::size_t n = (*r)->length;
            if (kick) sh.wakeup.raise();
            co_return n;
          }
          if (kick) sh.wakeup.raise();
          continue;
        }
        if (sh.remote_ended || sh.ended) co_return err(TransportError::unreachable());
        kick = sh.to_consume > 0;
        seen = sh.rx_seq;
      }
      if (kick) sh.wakeup.raise();
      co_await wait_recv(sh_, [&] { return sh.rx_seq != seen || sh.remote_ended || sh.ended; });
    }
  }

  TunnelStats stats() const override {
    std::lock_guard lock(sh_->mu);
    return TunnelStats{sh_->tx_bytes, sh_->rx_bytes, std::nullopt, 0, 0};
  }
  std::vector<IpNetwork> addresses() const override {
    std::lock_guard lock(sh_->mu);
    return sh_->addresses;
  }
  std::optional<IpAddr> remote_ip() const override { return remote_; }
  std::shared_ptr<Migrator> migrator() const override { return nullptr; }

 private:
  std::shared_ptr<Shared> sh_;
  rt::ScopedTask conn_;
  IpAddr remote_;
};

struct Attempt {
  const Endpoint& endpoint;
  const Credentials& credentials;
  std::shared_ptr<const tls::ClientConfig> tls;
  std::shared_ptr<const Resolver> resolver;
  std::shared_ptr<const SocketHook> socket_hook;

  rt::awaitable<std::optional<SocketAddr>> relay_address() {
    if (resolver && *resolver) {
      if (auto a = (*resolver)(endpoint.host, endpoint.port)) co_return a;
    }
    // A literal (also one in brackets) needs no lookup; the system resolver would refuse the bracketed form.
    if (auto lit = masque::host_literal(endpoint.host)) co_return SocketAddr{*lit, endpoint.port};
    asio::ip::tcp::resolver dns(co_await rt::this_executor);
    std::error_code ec;
    auto results = co_await dns.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                              asio::redirect_error(rt::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec || results.empty()) co_return std::nullopt;
    const auto ep = results.begin()->endpoint();
    co_return SocketAddr::from_sockaddr(ep.data());
  }

  rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> run() {
    auto ex = co_await rt::this_executor;
    auto addr = co_await relay_address();
    if (!addr) co_return err(TransportError::unreachable());

    sockaddr_storage ss{};
    const unsigned len = addr->to_sockaddr(ss);
    asio::ip::tcp::endpoint remote;
    std::memcpy(remote.data(), &ss, len);
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    sock.open(remote.protocol(), ec);
    if (ec) co_return err(TransportError::io(ec.message()));
    if (socket_hook && *socket_hook) (*socket_hook)(sock.native_handle());
    co_await sock.async_connect(remote, asio::redirect_error(rt::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return err(TransportError::unreachable());
    sock.set_option(asio::ip::tcp::no_delay(true), ec);

    auto name = tls::server_name(endpoint.host);
    if (!name) co_return err(TransportError::unsupported());
    auto session = tls->new_session(*name);
    if (!session) co_return err(TransportError::io(session.error().message));
    auto stream = std::make_unique<tls::TlsStream>(std::move(sock), std::move(*session));
    if (auto hs = co_await stream->handshake(); !hs) {
      log::debug(kLog, "tls handshake failed", {{"error", hs.error()}});
      co_return err(TransportError::unreachable());
    }
    if (stream->alpn() != "h2") co_return err(TransportError::unsupported());

    auto sh = std::make_shared<Shared>();
    rt::ScopedTask conn(rt::spawn(ex, run_connection(sh, std::move(stream)), "masque_h2 connection"));

    // nghttp2 would send the extended CONNECT even to a relay that never allowed it.
    using ConnectProtocol = Shared::ConnectProtocol;
    co_await wait_recv(sh, [&] { return sh->connect_protocol != ConnectProtocol::Unknown || sh->ended; });
    {
      std::lock_guard lock(sh->mu);
      if (sh->connect_protocol == ConnectProtocol::Refused) co_return err(TransportError::unsupported());
      if (sh->connect_protocol != ConnectProtocol::Allowed) co_return err(TransportError::unreachable());
    }

    auto request = masque::build_connect_ip_request(endpoint.host, endpoint.port, credentials.value);
    if (!request) co_return err(std::move(request).error());
    {
      std::lock_guard lock(sh->mu);
      sh->request = std::move(*request);
    }
    sh->wakeup.raise();

    co_await wait_recv(sh, [&] { return sh->status || sh->remote_ended || sh->ended; });
    unsigned status = 0;
    {
      std::lock_guard lock(sh->mu);
      if (!sh->status) co_return err(TransportError::unreachable());
      status = *sh->status;
    }
    if (auto judged = masque::judge_status(status); !judged) co_return err(std::move(judged).error());

    // No packet flows before the relay has given the tunnel an address.
    for (;;) {
      std::uint64_t seen = 0;
      bool kick = false;
      {
        std::lock_guard lock(sh->mu);
        const std::size_t before = sh->in.size();
        auto r = sh->in.receive({});
        sh->to_consume += before - sh->in.size();
        if (!r) co_return err(TransportError::io(r.error().display()));
        if (*r) {
          if ((*r)->kind == masque::CapsuleStream::Event::Kind::Addresses) {
            sh->addresses = std::move((*r)->addresses);
            if (!sh->addresses.empty()) break;
          }
          continue;
        }
        if (sh->remote_ended || sh->ended) co_return err(TransportError::unreachable());
        kick = sh->to_consume > 0;
        seen = sh->rx_seq;
      }
      if (kick) sh->wakeup.raise();
      co_await wait_recv(sh, [&] { return sh->rx_seq != seen || sh->remote_ended || sh->ended; });
    }
    co_return std::unique_ptr<Tunnel>(std::make_unique<MasqueTunnel>(sh, std::move(conn), addr->ip));
  }
};

}  // namespace

MasqueH2Transport::MasqueH2Transport() : tls_(tls::built_in_client_config("h2")) {}
MasqueH2Transport::MasqueH2Transport(std::shared_ptr<const tls::ClientConfig> tls) : tls_(std::move(tls)) {}
MasqueH2Transport::~MasqueH2Transport() = default;

MasqueH2Transport& MasqueH2Transport::with_resolver(Resolver resolver) {
  resolver_ = std::make_shared<const Resolver>(std::move(resolver));
  return *this;
}

MasqueH2Transport& MasqueH2Transport::with_socket_hook(SocketHook hook) {
  socket_hook_ = std::make_shared<const SocketHook>(std::move(hook));
  return *this;
}

std::string MasqueH2Transport::debug() const {
  return fmt::format("MasqueH2Transport {{ socket_hook: {}, resolver: {} }}", socket_hook_ && *socket_hook_,
                     resolver_ && *resolver_);
}

rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> MasqueH2Transport::connect(
    const Endpoint& endpoint, const Credentials& credentials) {
  if (auto bad = check_connect_inputs(TransportKind::MasqueH2, Credentials::Kind::Token, endpoint, credentials))
    co_return err(std::move(*bad));
  Attempt attempt{endpoint, credentials, tls_, resolver_, socket_hook_};
  auto r = co_await rt::timeout(kConnectDeadline, attempt.run());
  if (!r) co_return err(TransportError::handshake_timeout());
  co_return std::move(*r);
}

}  // namespace teskal::transport::masque_h2
