#include "tools/relay/relay_h2.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>

#include "common/rt/runtime.hpp"
#include "common/rt/task.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/masque_h2/h2_pump.hpp"
#include "transport/tls/stream.hpp"

namespace teskal::relay {

using transport::masque::AddressAssignCapsule;
using transport::masque::CapsuleStream;
using transport::masque_h2::NgSession;
using transport::masque_h2::Wakeup;

namespace {

// Limits what waits for a slow client; the session's own queue drops the rest.
constexpr std::size_t kMaxQueuedOut = 1 << 20;
// A flood goes out in DATA frames this small: the most work per byte for the client.
constexpr std::size_t kFloodFrame = 16;

// What other threads hand to one connection.
struct ConnInbox {
  std::mutex mu;
  std::vector<std::uint8_t> injected;
  Wakeup wakeup;
};

struct Stream {
  std::string method, protocol, path;
  std::optional<std::string> token;
  bool tunnel = false;
  bool endless = false;
  std::vector<std::uint8_t> flood;  // one capsule, sent over and over once `out` is empty
  std::size_t flood_at = 0;
  bool deferred = false;
  std::vector<std::uint8_t> out;
  std::size_t out_head = 0;
  CapsuleStream in;
  std::shared_ptr<RelayCore::Session> session;
};

}  // namespace

struct H2Relay::Impl {
  RelayCore& core;
  Options options;
  rt::Runtime runtime;
  asio::ip::tcp::acceptor acceptor;
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_priority_t priority = nullptr;
  mutable std::mutex mu;
  std::list<std::weak_ptr<ConnInbox>> conns;

  Impl(RelayCore& c, Options o)
      : core(c), options(std::move(o)), runtime(options.threads), acceptor(runtime.context()) {
    gnutls_certificate_allocate_credentials(&creds);
    if (gnutls_certificate_set_x509_key_file(creds, options.cert.c_str(), options.key.c_str(), GNUTLS_X509_FMT_PEM) < 0)
      throw std::runtime_error("relay: cannot load " + options.cert);
    gnutls_priority_init2(&priority, "NORMAL", nullptr, 0);
  }
  ~Impl() {
    runtime.shutdown();
    gnutls_priority_deinit(priority);
    gnutls_certificate_free_credentials(creds);
  }

  rt::awaitable<void> accept_loop();
  rt::awaitable<void> serve(asio::ip::tcp::socket sock);
};

namespace {

class RelayConn {
 public:
  RelayConn(H2Relay::Impl& relay, std::unique_ptr<transport::tls::TlsStream> tls, std::shared_ptr<ConnInbox> inbox)
      : relay_(relay), tls_(std::move(tls)), inbox_(std::move(inbox)) {}

  rt::awaitable<void> run() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &RelayConn::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &RelayConn::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &RelayConn::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &RelayConn::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &RelayConn::on_stream_close);
    nghttp2_session* s = nullptr;
    nghttp2_session_server_new(&s, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    session_.reset(s);
    std::vector<nghttp2_settings_entry> iv = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                              {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 8 << 20}};
    if (relay_.core.script().enable_connect_protocol) iv.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 8 << 20);
    co_await transport::masque_h2::pump_h2(s, *tls_, inbox_->wakeup, [this] { each_turn(); });
  }

 private:
  static RelayConn& self(void* u) { return *static_cast<RelayConn*>(u); }

  void each_turn() {
    std::vector<std::uint8_t> injected;
    {
      std::lock_guard lock(inbox_->mu);
      injected.swap(inbox_->injected);
    }
    for (auto& [id, st] : streams_) {
      if (!st.tunnel) continue;
      st.out.insert(st.out.end(), injected.begin(), injected.end());
      if (st.session && st.out.size() - st.out_head < kMaxQueuedOut) {
        st.session->take_packets(packets_);
        for (const auto& p : packets_) transport::masque::write_datagram_capsule(p, st.out);
      }
      if (st.deferred && (st.out.size() > st.out_head || st.endless)) {
        st.deferred = false;
        nghttp2_session_resume_data(session_.get(), id);
      }
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      self(u).streams_[frame->hd.stream_id] = Stream{};
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* n, std::size_t nl,
                       const std::uint8_t* v, std::size_t vl, std::uint8_t, void* u) {
    auto it = self(u).streams_.find(frame->hd.stream_id);
    if (it == self(u).streams_.end()) return 0;
    const std::string_view name(reinterpret_cast<const char*>(n), nl);
    std::string value(reinterpret_cast<const char*>(v), vl);
    if (name == ":method") it->second.method = std::move(value);
    if (name == ":protocol") it->second.protocol = std::move(value);
    if (name == ":path") it->second.path = std::move(value);
    if (name == "teskal-token") it->second.token = std::move(value);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* u) {
    auto& c = self(u);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    c.answer(s, frame->hd.stream_id, it->second);
    return 0;
  }

  void answer(nghttp2_session* s, std::int32_t id, Stream& st) {
    auto& core = relay_.core;
    core.count_request();
    const Script script = core.script();
    if (script.never_answer) return;
    if (script.reset_stream) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return;
    }
    unsigned status = st.method == "CONNECT" ? core.admit(st.protocol, st.path, st.token) : 405;
    if (script.status) status = *script.status;
    const std::string status_text = std::to_string(status);
    nghttp2_nv nv[] = {
        {(std::uint8_t*)":status", (std::uint8_t*)status_text.data(), 7, status_text.size(), NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)"capsule-protocol", (std::uint8_t*)"?1", 16, 2, NGHTTP2_NV_FLAG_NONE},
    };
    core.count_response();
    if (status != 200 || script.end_after_response) {
      nghttp2_submit_response(s, id, nv, status == 200 ? 2 : 1, nullptr);
      return;
    }
    st.tunnel = true;
    auto inbox = inbox_;
    st.session = core.open_session([inbox] { inbox->wakeup.raise(); });
    st.out = script.before_assign;
    if (script.assign)
      transport::masque::encode_capsule(AddressAssignCapsule{script.assign_list.value_or(st.session->assigned())},
                                        st.out);
    st.out.insert(st.out.end(), script.after_assign.begin(), script.after_assign.end());
    if (!script.flood.empty()) transport::masque::write_datagram_capsule(script.flood, st.flood);
    if (script.endless_capsule) {
      transport::masque::write_varint(0x2a, st.out);
      transport::masque::write_varint(transport::masque::kVarintMax, st.out);
      st.endless = true;
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &RelayConn::read_out;
    nghttp2_submit_response(s, id, nv, 2, &provider);
  }

  static ssize_t read_out(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                          nghttp2_data_source*, void* u) {
    auto& c = self(u);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& st = it->second;
    if (st.out.size() == st.out_head && !st.flood.empty()) {
      const std::size_t n = std::min(length, kFloodFrame);
      for (std::size_t i = 0; i < n;) {
        const std::size_t k = std::min(n - i, st.flood.size() - st.flood_at);
        std::memcpy(buf + i, st.flood.data() + st.flood_at, k);
        i += k;
        st.flood_at = (st.flood_at + k) % st.flood.size();
      }
      return static_cast<ssize_t>(n);
    }
    const std::size_t have = st.out.size() - st.out_head;
    if (have == 0) {
      if (st.endless) {
        std::memset(buf, 0, length);
        return static_cast<ssize_t>(length);
      }
      st.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, have);
    std::memcpy(buf, st.out.data() + st.out_head, n);
    st.out_head += n;
    if (st.out_head == st.out.size()) {
      st.out.clear();
      st.out_head = 0;
    }
    return static_cast<ssize_t>(n);
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* u) {
    auto& c = self(u);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end() || !it->second.session) return 0;
    auto& st = it->second;
    st.in.append({data, len});
    for (;;) {
      auto r = st.in.receive(c.packet_);
      if (!r) {
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      if (!*r) break;
      if ((*r)->kind == CapsuleStream::Event::Kind::Packet) st.session->from_client({c.packet_.data(), (*r)->length});
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* u) {
    self(u).streams_.erase(id);
    return 0;
  }

  H2Relay::Impl& relay_;
  std::unique_ptr<transport::tls::TlsStream> tls_;
  std::shared_ptr<ConnInbox> inbox_;
  NgSession session_;
  std::map<std::int32_t, Stream> streams_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(65536);
};

}  // namespace

rt::awaitable<void> H2Relay::Impl::accept_loop() {
  for (;;) {
    std::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(rt::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) continue;
    rt::spawn(runtime.executor(), serve(std::move(sock)), "relay connection");
  }
}

rt::awaitable<void> H2Relay::Impl::serve(asio::ip::tcp::socket sock) {
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  gnutls_session_t raw = nullptr;
  gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);  // a client gone away is an error, not SIGPIPE
  transport::tls::Session session;
  session.handle.reset(raw);
  gnutls_priority_set(raw, priority);
  gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds);
  if (!options.alpn.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(options.alpn.data()),
                         static_cast<unsigned>(options.alpn.size())};
    gnutls_alpn_set_protocols(raw, &proto, 1, 0);
  }
  auto tls = std::make_unique<transport::tls::TlsStream>(std::move(sock), std::move(session));
  if (!co_await tls->handshake()) co_return;
  auto inbox = std::make_shared<ConnInbox>();
  {
    std::lock_guard lock(mu);
    conns.push_back(inbox);
  }
  RelayConn conn(*this, std::move(tls), inbox);
  co_await conn.run();
}

H2Relay::H2Relay(RelayCore& core, Options options) : core_(core), impl_(std::make_unique<Impl>(core, options)) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address(options.listen), options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->runtime.spawn(impl_->accept_loop(), "relay accept");
}

H2Relay::~H2Relay() = default;

void H2Relay::inject(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->conns) {
    if (auto inbox = w.lock()) {
      {
        std::lock_guard l(inbox->mu);
        inbox->injected.insert(inbox->injected.end(), bytes.begin(), bytes.end());
      }
      inbox->wakeup.raise();
    }
  }
}

std::size_t H2Relay::live_connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace teskal::relay
