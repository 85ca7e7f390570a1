#include "transport/masque_h3/quic_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "common/log.hpp"
#include "transport/masque/response_head.hpp"
#include "transport/masque/varint.hpp"
#include "transport/masque_h3/udp_batch.hpp"

namespace teskal::transport::masque_h3 {

namespace {


// Transport parameters. ngtcp2 leaves every one at zero, so each is chosen here.
constexpr std::uint64_t kStreamWindow = 1 << 20;       // request stream (capsules)
constexpr std::uint64_t kUniStreamWindow = 64 << 10;   // control and QPACK streams of the relay
constexpr std::uint64_t kConnectionWindow = 4 << 20;
constexpr std::uint64_t kPeerUniStreams = 16;          // control, QPACK and a few the relay may grease with
constexpr std::uint64_t kMaxDatagramFrame = 65535;
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;  // so a relay that went silent is noticed
constexpr ngtcp2_duration kKeepAlive = 10 * NGTCP2_SECONDS;
constexpr std::size_t kRecvRounds = 4;       // batches of datagrams read per turn of the loop
constexpr std::size_t kDatagramBatch = 64;   // outgoing datagrams the task holds at once

// QUIC's own timers (loss recovery, pacing, idle, keep-alive) run on real time, also while a test pauses
// rt::Clock to drive the transport's deadlines: the relay at the other end keeps real time too.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, out, n); }

bool is_sockaddr_v6(const sockaddr_storage& ss) { return ss.ss_family == AF_INET6; }

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd, TransportError> udp_socket(const SocketAddr& remote, const SocketHook* hook) {
  const bool v6 = !remote.ip.is_v4();
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return err(TransportError::io(std::strerror(errno)));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return err(TransportError::io(std::strerror(errno)));
  const int size = 4 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Don't-fragment, so that the path MTU probes mean something.
  if (v6) {
    const int pmtu = IPV6_PMTUDISC_DO;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    const int pmtu = IP_PMTUDISC_DO;
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  if (hook && *hook) (*hook)(fd.get());
  return fd;
}

namespace {

using namespace asio::experimental::awaitable_operators;

class ClientConn {
 public:
  ClientConn(std::shared_ptr<Shared> sh, ConnectionSetup setup)
      : sh_(std::move(sh)), fd_(std::move(setup.socket)), remote_addr_(setup.remote), tls_(std::move(setup.tls)) {}
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  ~ClientConn() {
    // Leaving for any reason (the tunnel dropped, the connect given up) tells the relay at once.
    if (conn_ && !closed_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      send_close(ccerr);
    }
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    std::deque<std::shared_ptr<rt::detail::WaitNode>> waiters;
    {
      std::lock_guard lock(sh_->mu);
      sh_->closed = true;
      waiters = sh_->user_waiters.take_all();
    }
    rt::detail::wake_all(std::move(waiters));
  }

  Result<void, TransportError> init();
  rt::awaitable<void> run();

 private:
  // --- ngtcp2 callbacks
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ClientConn*>(ref->user_data)->conn_; }
  static int on_handshake_completed(ngtcp2_conn*, void* user) { return static_cast<ClientConn*>(user)->setup_h3(); }
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user, void*) {
    return static_cast<ClientConn*>(user)->recv_stream_data(flags, sid, data, len);
  }
  static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t len, void* user,
                                         void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (!c->h3_ || sid == c->ctrl_stream_) return 0;
    return nghttp3_conn_add_ack_offset(c->h3_, sid, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* user,
                             void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->stream_ended_ = true;
    if (!c->h3_) return 0;
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    const int rv = nghttp3_conn_close_stream(c->h3_, sid, code);
    return rv == 0 || rv == NGHTTP3_ERR_STREAM_NOT_FOUND ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->stream_ended_ = true;
    if (c->h3_) nghttp3_conn_shutdown_stream_read(c->h3_, sid);
    return 0;
  }
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->stream_ended_ = true;
    if (c->h3_) nghttp3_conn_shutdown_stream_read(c->h3_, sid);
    return 0;
  }
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->ctrl_stream_) {
      c->ctrl_blocked_ = false;
      return 0;
    }
    if (c->h3_) nghttp3_conn_unblock_stream(c->h3_, sid);
    return 0;
  }
  static int on_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void*) { return 0; }
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto* c = static_cast<ClientConn*>(user);
    Buffer b = c->take_rx_buffer();
    b.assign(data, data + len);
    c->rx_datagrams_.push_back(std::move(b));
    return 0;
  }
  static int on_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res,
                                void* user) {
    if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) ++static_cast<ClientConn*>(user)->validated_paths_;
    return 0;
  }
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // --- nghttp3 callbacks
  static int h3_acked_stream_data(nghttp3_conn*, std::int64_t sid, std::uint64_t len, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->ack_body(len);
    return 0;
  }
  static int h3_stream_close(nghttp3_conn*, std::int64_t sid, std::uint64_t, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->stream_ended_ = true;
    return 0;
  }
  static int h3_recv_data(nghttp3_conn*, std::int64_t sid, const std::uint8_t* data, std::size_t len, void* user,
                          void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid != c->stream_id_) return 0;
    // Credit for these bytes is given back only once the tunnel has taken them.
    c->rx_stream_.insert(c->rx_stream_.end(), data, data + len);
    return 0;
  }
  static int h3_deferred_consume(nghttp3_conn*, std::int64_t sid, std::size_t consumed, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    ngtcp2_conn_extend_max_stream_offset(c->conn_, sid, consumed);
    ngtcp2_conn_extend_max_offset(c->conn_, consumed);
    return 0;
  }
  static int h3_begin_headers(nghttp3_conn*, std::int64_t sid, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->head_.begin_section();
    return 0;
  }
  static int h3_recv_header(nghttp3_conn*, std::int64_t sid, std::int32_t, nghttp3_rcbuf* name,
                            nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid != c->stream_id_) return 0;
    const auto n = nghttp3_rcbuf_get_buf(name);
    const auto v = nghttp3_rcbuf_get_buf(value);
    if (!c->head_.field({reinterpret_cast<const char*>(n.base), n.len}, {reinterpret_cast<const char*>(v.base), v.len})) {
      c->response_bad_ = true;
      return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  static int h3_end_headers(nghttp3_conn*, std::int64_t sid, int, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid != c->stream_id_) return 0;
    if (!c->head_.end_section()) {
      c->response_bad_ = true;
      return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    c->status_ = c->head_.final_status();
    return 0;
  }
  static int h3_end_stream(nghttp3_conn*, std::int64_t sid, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->stream_ended_ = true;
    return 0;
  }
  static int h3_stop_sending(nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->stream_ended_ = true;
    ngtcp2_conn_shutdown_stream_read(c->conn_, sid, code);
    return 0;
  }
  static int h3_reset_stream(nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* user, void*) {
    auto* c = static_cast<ClientConn*>(user);
    if (sid == c->stream_id_) c->stream_ended_ = true;
    ngtcp2_conn_shutdown_stream_write(c->conn_, sid, code);
    return 0;
  }
  static nghttp3_ssize h3_read_body(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t*,
                                    void* user, void*) {
    return static_cast<ClientConn*>(user)->read_body(vec, veccnt);
  }

  int setup_h3();
  int recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len);
  void fail_h3(std::uint64_t code);
  nghttp3_ssize read_body(nghttp3_vec* vec, std::size_t veccnt);
  void ack_body(std::uint64_t len);
  Buffer take_rx_buffer() {
    if (rx_spare_.empty()) return {};
    Buffer b = std::move(rx_spare_.back());
    rx_spare_.pop_back();
    return b;
  }

  void take_work();
  void submit_request();
  void rebind(UniqueFd fd);
  void read_packets();
  void handle_expiry();
  // True when it stopped at the burst limit with more to send.
  bool write_packets();
  void publish();
  std::size_t datagram_limit();
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void close_after(int liberr);
  int fd() const { return sock_ ? const_cast<asio::ip::udp::socket&>(*sock_).native_handle() : fd_.get(); }
  rt::awaitable<void> wait_for_work();

  std::shared_ptr<Shared> sh_;
  UniqueFd fd_;  // until run() hands it to sock_
  std::optional<asio::ip::udp::socket> sock_;
  std::optional<asio::steady_timer> timer_;
  SocketAddr remote_addr_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  tls::Session tls_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  bool closed_ = false;
  std::optional<ngtcp2_connection_close_error> error_;  // what to close with after a callback failed

  RxBatch rx_;
  TxBatch tx_;
  bool tx_blocked_ = false;  // the socket refused packets that wait in tx_

  // HTTP/3
  bool h3_ready_ = false;
  std::int64_t ctrl_stream_ = -1;
  Buffer ctrl_preface_;
  std::size_t ctrl_sent_ = 0;
  bool ctrl_blocked_ = false;
  std::map<std::int64_t, PeerStreamGate> gates_;
  std::optional<PeerSettings> settings_;
  bool settings_published_ = false;

  // The request stream
  std::optional<masque::ConnectIpRequest> request_;
  std::int64_t stream_id_ = -1;
  masque::ResponseHead head_{kMaxResponseHeaderSection};
  std::optional<unsigned> status_;
  bool response_bad_ = false;
  bool stream_ended_ = false;
  std::deque<Buffer> body_;      // capsule bytes for the request stream; the first `body_handed_` went to nghttp3
  std::size_t body_handed_ = 0;  // chunks handed on
  std::size_t body_acked_ = 0;   // bytes of the first chunk acknowledged
  std::uint64_t body_taken_ = 0;

  // Data for the tunnel, published once per turn of the loop
  Buffer rx_stream_;
  std::deque<Buffer> rx_datagrams_;
  std::vector<Buffer> rx_spare_;
  std::deque<Buffer> tx_datagrams_;
  std::vector<Buffer> tx_done_;
  std::uint64_t validated_paths_ = 0;
  std::uint64_t rebinds_done_ = 0;
  std::optional<TransportError> rebind_error_;
};

Result<void, TransportError> ClientConn::init() {
  local_len_ = sizeof local_;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0)
    return err(TransportError::io(std::strerror(errno)));
  remote_len_ = remote_addr_.to_sockaddr(remote_);

  conn_ref_.get_conn = &ClientConn::get_conn;
  conn_ref_.user_data = this;
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_.get()) != 0) return err(TransportError::unsupported());
  gnutls_session_set_ptr(tls_.get(), &conn_ref_);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = &ClientConn::on_handshake_completed;
  cb.recv_stream_data = &ClientConn::on_recv_stream_data;
  cb.acked_stream_data_offset = &ClientConn::on_acked_stream_data_offset;
  cb.stream_close = &ClientConn::on_stream_close;
  cb.stream_reset = &ClientConn::on_stream_reset;
  cb.stream_stop_sending = &ClientConn::on_stream_stop_sending;
  cb.extend_max_stream_data = &ClientConn::on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = &ClientConn::on_extend_max_local_streams_bidi;
  cb.recv_datagram = &ClientConn::on_recv_datagram;
  cb.path_validation = &ClientConn::on_path_validation;
  cb.rand = &ClientConn::on_rand;
  cb.get_new_connection_id = &ClientConn::on_get_new_connection_id;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  random_bytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_window = 4 * kConnectionWindow;
  settings.max_stream_window = 4 * kStreamWindow;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_uni = kUniStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = 0;  // an HTTP/3 server opens none
  params.initial_max_streams_uni = kPeerUniStreams;
  params.max_idle_timeout = kIdleTimeout;
  params.max_datagram_frame_size = kMaxDatagramFrame;
  params.max_udp_payload_size = kUdpSlot;
  params.active_connection_id_limit = 4;  // spare IDs for migration

  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    log::debug(kLog, "QUIC connection refused to start", {{"error", ngtcp2_strerror(rv)}});
    conn_ = nullptr;
    return err(TransportError::unsupported());
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
  return {};
}

int ClientConn::setup_h3() {
  gnutls_datum_t alpn{};
  const bool h3 = gnutls_alpn_get_selected_protocol(tls_.get(), &alpn) == 0 && alpn.size == 2 &&
                  std::memcmp(alpn.data, "h3", 2) == 0;
  {
    std::lock_guard lock(sh_->mu);
    sh_->handshake_done = true;
    sh_->alpn_h3 = h3;
  }
  if (!h3) return 0;  // the connect gives up; nothing HTTP/3 is started

  nghttp3_callbacks cb{};
  cb.acked_stream_data = &ClientConn::h3_acked_stream_data;
  cb.stream_close = &ClientConn::h3_stream_close;
  cb.recv_data = &ClientConn::h3_recv_data;
  cb.deferred_consume = &ClientConn::h3_deferred_consume;
  cb.begin_headers = &ClientConn::h3_begin_headers;
  cb.recv_header = &ClientConn::h3_recv_header;
  cb.end_headers = &ClientConn::h3_end_headers;
  cb.end_stream = &ClientConn::h3_end_stream;
  cb.stop_sending = &ClientConn::h3_stop_sending;
  cb.reset_stream = &ClientConn::h3_reset_stream;
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.max_field_section_size = kMaxResponseHeaderSection;
  s.enable_connect_protocol = 1;
  if (nghttp3_conn_client_new(&h3_, &cb, &s, nghttp3_mem_default(), this) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;

  // nghttp3 cannot announce HTTP datagrams, so the control stream and its SETTINGS are ours; the QPACK
  // values in it are the ones nghttp3 was given.
  std::int64_t qenc = -1, qdec = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl_stream_, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &qenc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &qdec, nullptr) != 0 || nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec) != 0) {
    log::debug(kLog, "HTTP/3 streams could not be opened");
    return 0;  // h3_ready stays false: the connect gives up
  }
  LocalSettings local;
  local.max_field_section_size = s.max_field_section_size;
  local.qpack_max_table_capacity = s.qpack_max_dtable_capacity;
  local.qpack_blocked_streams = s.qpack_blocked_streams;
  local.enable_connect_protocol = true;
  local.h3_datagram = true;
  std::uint8_t g;
  random_bytes(&g, 1);
  local.grease_n = g;
  ctrl_preface_ = control_stream_preface(local);
  h3_ready_ = true;
  return 0;
}

void ClientConn::fail_h3(std::uint64_t code) {
  if (!error_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    error_ = ccerr;
  }
}

int ClientConn::recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len) {
  if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
  const int fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0;
  std::span<const std::uint8_t> pass(data, len);
  if (!ngtcp2_is_bidi_stream(sid)) {
    // The relay's SETTINGS are read here before nghttp3 sees its control stream: nghttp3 cannot tell us
    // whether HTTP datagrams or extended CONNECT were enabled.
    auto& gate = gates_[sid];
    auto step = gate.feed(pass);
    if (!step) {
      log::debug(kLog, "relay control stream refused", {{"error", step.error().display()}});
      fail_h3(step.error().code);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (step->settings && !settings_) settings_ = step->settings;
    pass = step->pass;
    if (gate.holding()) {
      if (!fin || !gate.control()) return 0;
      fail_h3(0x104);  // H3_CLOSED_CRITICAL_STREAM: it ended before its SETTINGS
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  const auto consumed = nghttp3_conn_read_stream(h3_, sid, pass.data(), pass.size(), fin);
  if (consumed < 0) {
    log::debug(kLog, "HTTP/3 stream refused", {{"error", nghttp3_strerror(static_cast<int>(consumed))}});
    fail_h3(response_bad_ ? kH3ExcessiveLoad : nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, sid, static_cast<std::uint64_t>(consumed));
  ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(consumed));
  return 0;
}

nghttp3_ssize ClientConn::read_body(nghttp3_vec* vec, std::size_t veccnt) {
  std::size_t n = 0;
  while (n < veccnt && body_handed_ < body_.size()) {
    auto& chunk = body_[body_handed_++];
    vec[n++] = {chunk.data(), chunk.size()};
    body_taken_ += chunk.size();
  }
  return n == 0 ? NGHTTP3_ERR_WOULDBLOCK : static_cast<nghttp3_ssize>(n);
}

void ClientConn::ack_body(std::uint64_t len) {
  while (len > 0 && !body_.empty()) {
    const std::uint64_t left = body_.front().size() - body_acked_;
    if (len < left) {
      body_acked_ += len;
      return;
    }
    len -= left;
    body_.pop_front();
    body_acked_ = 0;
    if (body_handed_ > 0) --body_handed_;
  }
}

void ClientConn::take_work() {
  std::size_t consumed = 0;
  std::optional<UniqueFd> rebind_fd;
  bool body_grew = false;
  {
    std::lock_guard lock(sh_->mu);
    sh_->task_wake = false;
    if (sh_->request && !request_ && stream_id_ < 0) {
      request_ = std::move(sh_->request);
      sh_->request.reset();
    }
    while (tx_datagrams_.size() < kDatagramBatch && !sh_->dgram_out.empty()) {
      tx_datagrams_.push_back(std::move(sh_->dgram_out.front()));
      sh_->dgram_out.pop_front();
    }
    for (auto& b : tx_done_) sh_->recycle(std::move(b));
    tx_done_.clear();
    while (rx_spare_.size() < kRecvRounds * RxBatch::kSlots && !sh_->spare.empty()) rx_spare_.push_back(sh_->take_spare());
    if (!sh_->stream_out.empty()) {
      body_.push_back(std::move(sh_->stream_out));
      sh_->stream_out = {};
      body_grew = true;
    }
    consumed = std::exchange(sh_->stream_in_consumed, 0);
    if (sh_->rebind_fd) {
      rebind_fd = std::move(sh_->rebind_fd);
      sh_->rebind_fd.reset();
    }
  }
  if (request_ && stream_id_ < 0) submit_request();
  if (body_grew && stream_id_ >= 0 && h3_) nghttp3_conn_resume_stream(h3_, stream_id_);
  if (consumed && stream_id_ >= 0) {
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, consumed);
    ngtcp2_conn_extend_max_offset(conn_, consumed);
  }
  if (rebind_fd) rebind(std::move(*rebind_fd));
}

void ClientConn::submit_request() {
  if (!h3_ready_) return;
  std::int64_t sid = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // tried again on the next turn
  if (rv != 0) {
    stream_ended_ = true;
    request_.reset();
    return;
  }
  const auto fields = request_->fields();
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& f : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  // The body is the capsule stream; it has no end while the tunnel lives.
  nghttp3_data_reader dr{&ClientConn::h3_read_body};
  stream_id_ = sid;
  if (int r = nghttp3_conn_submit_request(h3_, sid, nva.data(), nva.size(), &dr, nullptr); r != 0) {
    log::debug(kLog, "request could not be submitted", {{"error", nghttp3_strerror(r)}});
    stream_ended_ = true;
  }
  request_.reset();  // the token goes with it
}

void ClientConn::rebind(UniqueFd fd) {
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  auto fail = [&](std::string text) {
    rebind_error_ = TransportError::io(text);
    ++rebinds_done_;
  };
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return fail(std::strerror(errno));
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), local_len},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  if (int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts()); rv != 0) return fail(ngtcp2_strerror(rv));
  std::error_code ec;
  asio::ip::udp::socket next(sock_->get_executor());
  next.assign(is_sockaddr_v6(local) ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd.get(), ec);
  if (ec) return fail(ec.message());
  fd.release();
  sock_ = std::move(next);  // the old socket closes here
  local_ = local;
  local_len_ = local_len;
  tx_.clear();
  tx_blocked_ = false;
  rebind_error_.reset();
  ++rebinds_done_;
}

void ClientConn::read_packets() {
  for (std::size_t round = 0; round < kRecvRounds && !closed_; ++round) {
    // Nothing more now, or an ICMP error (port or host unreachable): no reason to end the connection,
    // QUIC has its own timers for a relay that is really gone.
    const std::size_t n = rx_.read(fd());
    if (n == 0) return;
    for (std::size_t i = 0; i < n && !closed_; ++i) {
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                       {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&rx_.from(i))), rx_.fromlen(i)},
                       nullptr};
      ngtcp2_pkt_info pi{};
      const auto data = rx_.data(i);
      if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ts()); rv != 0) close_after(rv);
    }
  }
}

void ClientConn::handle_expiry() {
  if (closed_) return;
  const auto ts = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) > ts) return;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) close_after(rv);
}

void ClientConn::close_after(int liberr) {
  if (closed_) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:          // the relay closed
    case NGTCP2_ERR_IDLE_CLOSE:        // silence for the idle timeout
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
    case NGTCP2_ERR_DROP_CONN:
      log::debug(kLog, "QUIC connection ended", {{"reason", ngtcp2_strerror(liberr)}});
      closed_ = true;
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  if (error_) {
    ccerr = *error_;
  } else {
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  log::debug(kLog, "QUIC connection failed", {{"error", ngtcp2_strerror(liberr)}});
  send_close(ccerr);
  closed_ = true;
}

void ClientConn::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::array<std::uint8_t, kUdpSlot> pkt{};
  const auto n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, pkt.data(), std::min(pkt.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)),
      &ccerr, now_ts());
  if (n > 0) (void)::sendto(fd(), pkt.data(), static_cast<std::size_t>(n), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&remote_), remote_len_);
}

bool ClientConn::write_packets() {
  if (closed_) return false;
  tx_blocked_ = !tx_.empty() && !tx_.flush(fd());
  if (tx_blocked_) return false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now_ts();
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // ngtcp2 keeps ordinary packets to the path's size itself; the larger buffer leaves room for its path MTU
  // probes.
  const std::size_t buf_max = std::min(kUdpSlot, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const std::size_t dgram_limit = datagram_limit();
  const std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_max, 1, 64);
  std::size_t pkts = 0;
  bool more = false;
  for (;;) {
    std::int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    nghttp3_ssize nvec = 0;
    bool ours = false;
    if (ctrl_stream_ >= 0 && ctrl_sent_ < ctrl_preface_.size() && !ctrl_blocked_) {
      sid = ctrl_stream_;
      vec[0] = {ctrl_preface_.data() + ctrl_sent_, ctrl_preface_.size() - ctrl_sent_};
      nvec = 1;
      ours = true;
    } else if (h3_ && h3_ready_ && ngtcp2_conn_get_max_data_left(conn_)) {
      nvec = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec.data(), vec.size());
      if (nvec < 0) {
        fail_h3(nghttp3_err_infer_quic_app_error_code(static_cast<int>(nvec)));
        close_after(NGTCP2_ERR_CALLBACK_FAILURE);
        return false;
      }
    }

    ngtcp2_ssize nwrite = 0;
    if (sid < 0 && !tx_datagrams_.empty()) {
      auto& d = tx_datagrams_.front();
      if (d.size() > dgram_limit) {
        // The path or the relay's limit shrank below this datagram after it was queued: it is lost.
        tx_done_.push_back(std::move(d));
        tx_datagrams_.pop_front();
        continue;
      }
      int accepted = 0;
      ngtcp2_vec dv{d.data(), d.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_.slot().data(), buf_max, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
          tx_done_.push_back(std::move(d));
          tx_datagrams_.pop_front();
          continue;
        }
        close_after(static_cast<int>(nwrite));
        return false;
      }
      if (accepted) {
        tx_done_.push_back(std::move(d));
        tx_datagrams_.pop_front();
      } else if (nwrite == 0) {
        break;  // congestion or pacing: the expiry wakes us
      }
    } else {
      ngtcp2_ssize ndatalen = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.slot().data(), buf_max, &ndatalen, flags, sid,
                                         reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                         static_cast<std::size_t>(nvec), ts);
      if (nwrite < 0) {
        switch (nwrite) {
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            if (ours)
              ctrl_blocked_ = true;
            else
              nghttp3_conn_block_stream(h3_, sid);
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
            if (sid == stream_id_) stream_ended_ = true;
            if (!ours) nghttp3_conn_shutdown_stream_write(h3_, sid);
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            if (ours)
              ctrl_sent_ += static_cast<std::size_t>(ndatalen);
            else if (nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)) != 0) {
              close_after(NGTCP2_ERR_CALLBACK_FAILURE);
              return false;
            }
            continue;
          default:
            close_after(static_cast<int>(nwrite));
            return false;
        }
      }
      if (ndatalen >= 0) {
        if (ours)
          ctrl_sent_ += static_cast<std::size_t>(ndatalen);
        else if (sid >= 0 && nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen)) != 0) {
          close_after(NGTCP2_ERR_CALLBACK_FAILURE);
          return false;
        }
      }
      if (nwrite == 0) break;
    }
    if (nwrite == 0) continue;
    tx_.commit(static_cast<std::size_t>(nwrite), ps.path.remote.addr, ps.path.remote.addrlen);
    if (tx_.full() && !tx_.flush(fd())) {
      tx_blocked_ = true;
      break;
    }
    if (++pkts >= max_pkts) {
      more = true;
      break;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (!tx_blocked_ && !tx_.empty() && !tx_.flush(fd())) tx_blocked_ = true;
  return more && !tx_blocked_;
}

std::size_t ClientConn::datagram_limit() {
  // HTTP datagrams only once the relay's SETTINGS announced them, and only as large as QUIC carries now.
  if (!settings_ || !settings_->h3_datagram) return 0;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp) return 0;
  return max_datagram_payload(rp->max_datagram_frame_size, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
                              ngtcp2_conn_get_dcid(conn_)->datalen);
}

void ClientConn::publish() {
  const std::size_t max_dgram = datagram_limit();
  const bool settings_new = settings_ && !settings_published_;
  std::deque<std::shared_ptr<rt::detail::WaitNode>> waiters;
  {
    std::lock_guard lock(sh_->mu);
    bool changed = false;
    auto set = [&](auto& field, const auto& value) {
      if (field != value) {
        field = value;
        changed = true;
      }
    };
    set(sh_->h3_ready, h3_ready_);
    if (settings_new) {
      sh_->settings = settings_;
      settings_published_ = true;
      changed = true;
    }
    set(sh_->max_datagram, max_dgram);
    set(sh_->stream_id, stream_id_);
    set(sh_->status, status_);
    set(sh_->response_bad, response_bad_);
    set(sh_->stream_ended, stream_ended_);
    set(sh_->validated_paths, validated_paths_);
    set(sh_->stream_out_taken, body_taken_);
    if (sh_->rebinds_done != rebinds_done_) {
      sh_->rebinds_done = rebinds_done_;
      sh_->rebind_error = rebind_error_;
      changed = true;
    }
    if (!sh_->remote) set(sh_->remote, std::optional<SocketAddr>(remote_addr_));
    if (!rx_stream_.empty()) {
      if (sh_->stream_in.empty())
        sh_->stream_in.swap(rx_stream_);
      else
        sh_->stream_in.insert(sh_->stream_in.end(), rx_stream_.begin(), rx_stream_.end());
      rx_stream_.clear();
      changed = true;
    }
    if (!rx_datagrams_.empty()) {
      for (auto& d : rx_datagrams_) sh_->push_datagram(sh_->dgram_in, std::move(d));
      rx_datagrams_.clear();
      changed = true;
    }
    set(sh_->closed, closed_);
    if (changed) waiters = sh_->user_waiters.take_all();
  }
  rt::detail::wake_all(std::move(waiters));
}

rt::awaitable<void> ClientConn::wait_for_work() {
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry != UINT64_MAX) {
    timer_->expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  } else {
    timer_->expires_after(std::chrono::hours(24));
  }
  auto sh = sh_;
  auto ready = [s = sh.get()] { return s->task_wake; };
  auto io = !tx_blocked_ ? sock_->async_wait(asio::socket_base::wait_read, rt::use_awaitable)
                             : sock_->async_wait(asio::socket_base::wait_write, rt::use_awaitable);
  co_await (std::move(io) || timer_->async_wait(rt::use_awaitable) ||
            rt::detail::wait_on(sh, sh->mu, sh->task_waiters, ready));
}

rt::awaitable<void> ClientConn::run() {
  auto ex = co_await rt::this_executor;
  sock_.emplace(ex, is_sockaddr_v6(local_) ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd_.release());
  timer_.emplace(ex);
  for (;;) {
    take_work();
    read_packets();
    handle_expiry();
    if (error_ && !closed_) close_after(NGTCP2_ERR_CALLBACK_FAILURE);
    const bool more = write_packets();
    publish();
    if (closed_) break;
    if (more)
      co_await asio::post(rt::use_awaitable);  // the next burst, after whatever else waits to run
    else
      co_await wait_for_work();
  }
}

}  // namespace

Result<rt::TaskHandle, TransportError> start_connection(const rt::Executor& ex, std::shared_ptr<Shared> sh,
                                                        ConnectionSetup setup) {
  auto conn = std::make_unique<ClientConn>(std::move(sh), std::move(setup));
  if (auto r = conn->init(); !r) return err(std::move(r).error());
  return rt::spawn(
      ex,
      [](std::unique_ptr<ClientConn> c) -> rt::awaitable<void> { co_await c->run(); }(std::move(conn)),
      "masque_h3 connection");
}

}  // namespace teskal::transport::masque_h3
