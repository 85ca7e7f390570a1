#include "tools/relay_h3/relay_h3.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "transport/masque/capsule.hpp"
#include "transport/masque/connect_ip_request.hpp"
#include "transport/masque_h3/h3_control.hpp"
#include "transport/masque_h3/udp_batch.hpp"

namespace teskal::relay {

namespace masque = transport::masque;
namespace h3 = transport::masque_h3;
using Buffer = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kScidLen = 18;
constexpr std::uint64_t kStreamWindow = 8 << 20;
constexpr std::uint64_t kConnWindow = 16 << 20;
constexpr std::size_t kMaxDatagramsOut = 4096;
constexpr std::size_t kMaxBodyOut = 4 << 20;  // capsule bytes queued per stream before packets are dropped

// The relay keeps real time even while a test pauses the client's clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void rnd(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

std::string_view view(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

struct Stream {
  std::string method, protocol, path;
  std::optional<std::string> token;
  bool tunnel = false;
  bool endless = false;
  bool eof = false;  // the body ends once what is queued is sent
  std::deque<Buffer> body;
  std::size_t handed = 0;
  std::size_t acked = 0;  // bytes of the first chunk acknowledged
  std::size_t queued = 0;
  masque::CapsuleStream in;
  std::shared_ptr<RelayCore::Session> session;
};

}  // namespace

class Conn;

struct H3Relay::Impl {
  RelayCore& core;
  Options options;
  int sock = -1;
  int wake = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_priority_t priority = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};

  // Handed over by other threads.
  mutable std::mutex mu;
  Buffer injected;
  std::vector<Buffer> injected_datagrams;
  bool close_requested = false;
  std::vector<SocketAddr> clients;

  // The loop's own.
  std::map<std::string, Conn*> by_cid;
  std::list<std::unique_ptr<Conn>> conns;
  h3::RxBatch rx;
  h3::TxBatch tx;
  std::array<std::uint8_t, h3::kUdpSlot> close_buf{};
  Buffer packet = Buffer(65536);
  std::vector<Buffer> packets;

  Impl(RelayCore& c, Options o) : core(c), options(std::move(o)) {}
  ~Impl();
  void poke() {
    const std::uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
  void loop();
  void on_packet(std::span<const std::uint8_t> pkt, const sockaddr_storage& from, socklen_t fromlen);
  void queue_packet(std::size_t len, const sockaddr* to, socklen_t tolen) {
    tx.commit(len, to, tolen);
    if (tx.full()) flush();
  }
  // Waits a little for a full socket rather than drop: lost datagrams would make tests flaky.
  void flush() {
    for (int tries = 0; !tx.empty() && !tx.flush(sock) && tries < 50; ++tries) {
      pollfd p{sock, POLLOUT, 0};
      (void)::poll(&p, 1, 10);
    }
    tx.clear();
  }
};

class Conn {
 public:
  explicit Conn(H3Relay::Impl& relay) : relay_(relay) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (const auto& c : cids_) relay_.by_cid.erase(c);
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  bool init(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t fromlen) {
    remote_ = from;
    remote_len_ = fromlen;
    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
    gnutls_priority_set(tls_, relay_.priority);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, relay_.creds);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) { rnd(d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* u) {
      rnd(cid->data, len);
      cid->datalen = len;
      rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      static_cast<Conn*>(u)->add_cid(cid->data, cid->datalen);
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
      auto& c = *static_cast<Conn*>(u);
      const auto key = cid_key(cid->data, cid->datalen);
      c.relay_.by_cid.erase(key);
      c.cids_.erase(std::remove(c.cids_.begin(), c.cids_.end(), key), c.cids_.end());
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* u) { return static_cast<Conn*>(u)->setup_h3(); };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* u, void*) {
      return static_cast<Conn*>(u)->recv_stream_data(flags, sid, data, len);
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t len, void* u,
                                     void*) {
      auto& c = *static_cast<Conn*>(u);
      if (!c.h3_ || sid == c.ctrl_) return 0;
      return nghttp3_conn_add_ack_offset(c.h3_, sid, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* u, void*) {
      auto& c = *static_cast<Conn*>(u);
      if (!c.h3_) return 0;
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      const int rv = nghttp3_conn_close_stream(c.h3_, sid, code);
      return rv == 0 || rv == NGHTTP3_ERR_STREAM_NOT_FOUND ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t, void* u, void*) {
      auto& c = *static_cast<Conn*>(u);
      if (c.h3_) nghttp3_conn_shutdown_stream_read(c.h3_, sid);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* u, void*) {
      auto& c = *static_cast<Conn*>(u);
      if (c.h3_) nghttp3_conn_shutdown_stream_read(c.h3_, sid);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* u, void*) {
      auto& c = *static_cast<Conn*>(u);
      if (sid == c.ctrl_)
        c.ctrl_blocked_ = false;
      else if (c.h3_)
        nghttp3_conn_unblock_stream(c.h3_, sid);
      return 0;
    };
    cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, std::uint64_t max, void* u) {
      auto& c = *static_cast<Conn*>(u);
      if (c.h3_) nghttp3_conn_set_max_client_streams_bidi(c.h3_, max);
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* u) {
      static_cast<Conn*>(u)->recv_datagram({data, len});
      return 0;
    };

    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    rnd(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_window = 2 * kConnWindow;
    settings.max_stream_window = 2 * kStreamWindow;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = 256 << 10;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = 16;
    params.initial_max_streams_uni = 16;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = relay_.options.datagrams ? 65535 : 0;
    params.active_connection_id_limit = 4;
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    rnd(params.stateless_reset_token, sizeof params.stateless_reset_token);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&relay_.local), relay_.local_len},
                     {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                     nullptr};
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0) {
      conn_ = nullptr;
      return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    add_cid(scid.data, scid.datalen);
    add_cid(hd.dcid.data, hd.dcid.datalen);
    return true;
  }

  // False once the connection is over.
  bool read(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen) {
    remote_ = from;
    remote_len_ = fromlen;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&relay_.local), relay_.local_len},
                     {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                     nullptr};
    ngtcp2_pkt_info pi{};
    if (int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts()); rv != 0) return fail(rv);
    return true;
  }

  bool on_timer() {
    if (ngtcp2_conn_get_expiry(conn_) > now_ts()) return true;  // a write follows anyway
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now_ts()); rv != 0) return fail(rv);
    return write();
  }

  // Now when the last write stopped at its burst limit with more to send.
  ngtcp2_tstamp expiry() const { return more_ ? 0 : ngtcp2_conn_get_expiry(conn_); }

  void close(std::uint64_t code) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    send_close(ccerr);
  }

  // Moves what waits for this connection's tunnels onto them.
  void pump(const Buffer& injected, const std::vector<Buffer>& injected_datagrams) {
    for (const auto& d : injected_datagrams) queue_datagram(Buffer(d));
    for (auto& [sid, st] : streams_) {
      if (!st.tunnel) continue;
      if (!injected.empty()) push_body(sid, st, Buffer(injected));
      if (!st.session) continue;
      st.session->take_packets(relay_.packets);
      const std::size_t limit = datagram_limit();
      for (const auto& p : relay_.packets) {
        if (h3::fits_datagram(limit, static_cast<std::uint64_t>(sid) >> 2, p.size())) {
          Buffer d;
          masque::write_h3_datagram_payload(static_cast<std::uint64_t>(sid) >> 2, p, d);
          queue_datagram(std::move(d));
        } else if (st.queued < kMaxBodyOut) {
          Buffer c;
          masque::write_datagram_capsule(p, c);
          push_body(sid, st, std::move(c));
        }
      }
    }
  }

  // False once the connection is over.
  bool write() {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto ts = now_ts();
    auto& tx = relay_.tx;
    const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t buf_max = std::min(h3::kUdpSlot, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    const std::size_t dgram_limit = datagram_limit();
    const std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_max, 1, 64);
    std::size_t pkts = 0;
    more_ = false;
    for (;;) {
      std::int64_t sid = -1;
      int fin = 0;
      std::array<nghttp3_vec, 16> vec{};
      nghttp3_ssize nvec = 0;
      bool ours = false;
      if (ctrl_ >= 0 && ctrl_sent_ < ctrl_preface_.size() && !ctrl_blocked_) {
        sid = ctrl_;
        vec[0] = {ctrl_preface_.data() + ctrl_sent_, ctrl_preface_.size() - ctrl_sent_};
        nvec = 1;
        ours = true;
      } else if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
        nvec = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec.data(), vec.size());
        if (nvec < 0) return fail_app(nghttp3_err_infer_quic_app_error_code(static_cast<int>(nvec)));
      }
      ngtcp2_ssize nwrite = 0;
      if (sid < 0 && !dgrams_.empty()) {
        if (dgrams_.front().size() > dgram_limit) {  // the path shrank below it after it was queued
          dgrams_.pop_front();
          continue;
        }
        int accepted = 0;
        ngtcp2_vec dv{dgrams_.front().data(), dgrams_.front().size()};
        nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx.slot().data(), buf_max, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
        if (nwrite < 0) {
          if (nwrite != NGTCP2_ERR_INVALID_ARGUMENT && nwrite != NGTCP2_ERR_INVALID_STATE) return fail(static_cast<int>(nwrite));
          dgrams_.pop_front();
          continue;
        }
        if (accepted)
          dgrams_.pop_front();
        else if (nwrite == 0)
          break;  // congestion or pacing
      } else {
        ngtcp2_ssize ndatalen = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx.slot().data(), buf_max, &ndatalen, flags, sid,
                                           reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                           static_cast<std::size_t>(nvec), ts);
        if (nwrite < 0) {
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            if (ours)
              ctrl_blocked_ = true;
            else
              nghttp3_conn_block_stream(h3_, sid);
            continue;
          }
          if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
            if (!ours) nghttp3_conn_shutdown_stream_write(h3_, sid);
            continue;
          }
          if (nwrite == NGTCP2_ERR_WRITE_MORE) {
            if (ours)
              ctrl_sent_ += static_cast<std::size_t>(ndatalen);
            else
              nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen));
            continue;
          }
          return fail(static_cast<int>(nwrite));
        }
        if (ndatalen >= 0) {
          if (ours)
            ctrl_sent_ += static_cast<std::size_t>(ndatalen);
          else if (sid >= 0)
            nghttp3_conn_add_write_offset(h3_, sid, static_cast<std::size_t>(ndatalen));
        }
        if (nwrite == 0) break;
      }
      if (nwrite == 0) continue;
      relay_.queue_packet(static_cast<std::size_t>(nwrite), ps.path.remote.addr, ps.path.remote.addrlen);
      if (++pkts >= max_pkts) {
        more_ = true;
        break;
      }
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return true;
  }

  std::optional<SocketAddr> client() const {
    return SocketAddr::from_sockaddr(ngtcp2_conn_get_path(conn_)->remote.addr);
  }

 private:
  void add_cid(const std::uint8_t* data, std::size_t len) {
    auto key = cid_key(data, len);
    relay_.by_cid[key] = this;
    cids_.push_back(std::move(key));
  }

  bool fail(int liberr) {
    switch (liberr) {
      case NGTCP2_ERR_DRAINING:
      case NGTCP2_ERR_IDLE_CLOSE:
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        return false;
      default:
        break;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (app_error_)
      ngtcp2_connection_close_error_set_application_error(&ccerr, *app_error_, nullptr, 0);
    else if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    send_close(ccerr);
    return false;
  }
  bool fail_app(std::uint64_t code) {
    app_error_ = code;
    return fail(NGTCP2_ERR_CALLBACK_FAILURE);
  }

  void send_close(const ngtcp2_connection_close_error& ccerr) {
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto& buf = relay_.close_buf;
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0)
      (void)::sendto(relay_.sock, buf.data(), static_cast<std::size_t>(n), MSG_DONTWAIT, ps.path.remote.addr,
                     ps.path.remote.addrlen);
  }

  int setup_h3() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, std::int64_t sid, std::uint64_t len, void* u, void*) {
      static_cast<Conn*>(u)->ack_body(sid, len);
      return 0;
    };
    cb.stream_close = [](nghttp3_conn*, std::int64_t sid, std::uint64_t, void* u, void*) {
      static_cast<Conn*>(u)->streams_.erase(sid);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, std::int64_t sid, const std::uint8_t* data, std::size_t len, void* u, void*) {
      return static_cast<Conn*>(u)->recv_data(sid, {data, len});
    };
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t sid, std::size_t n, void* u, void*) {
      auto& c = *static_cast<Conn*>(u);
      ngtcp2_conn_extend_max_stream_offset(c.conn_, sid, n);
      ngtcp2_conn_extend_max_offset(c.conn_, n);
      return 0;
    };
    cb.begin_headers = [](nghttp3_conn*, std::int64_t sid, void* u, void*) {
      static_cast<Conn*>(u)->streams_[sid];
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, std::int64_t sid, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* u, void*) {
      auto& st = static_cast<Conn*>(u)->streams_[sid];
      const auto n = view(name);
      std::string v(view(value));
      if (n == ":method") st.method = std::move(v);
      if (n == ":protocol") st.protocol = std::move(v);
      if (n == ":path") st.path = std::move(v);
      if (n == masque::kTokenHeader) st.token = std::move(v);
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, std::int64_t sid, int, void* u, void*) {
      static_cast<Conn*>(u)->answer(sid);
      return 0;
    };
    cb.stop_sending = [](nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* u, void*) {
      ngtcp2_conn_shutdown_stream_read(static_cast<Conn*>(u)->conn_, sid, code);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* u, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<Conn*>(u)->conn_, sid, code);
      return 0;
    };
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    s.enable_connect_protocol = 1;
    if (nghttp3_conn_server_new(&h3_, &cb, &s, nghttp3_mem_default(), this) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    nghttp3_conn_set_max_client_streams_bidi(h3_, 16);
    std::int64_t qenc = -1, qdec = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &qenc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &qdec, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    if (relay_.options.send_settings) {
      if (ngtcp2_conn_open_uni_stream(conn_, &ctrl_, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      h3::LocalSettings local;
      local.max_field_section_size = s.max_field_section_size;
      local.enable_connect_protocol = relay_.core.script().enable_connect_protocol;
      local.h3_datagram = relay_.options.announce_datagrams;
      ctrl_preface_ = h3::control_stream_preface(local);
    }
    return 0;
  }

  int recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len) {
    if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
    const int fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0;
    std::span<const std::uint8_t> pass(data, len);
    if (!ngtcp2_is_bidi_stream(sid)) {
      auto& gate = gates_[sid];
      auto step = gate.feed(pass);
      if (!step) {
        app_error_ = step.error().code;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      if (step->settings && !peer_) peer_ = step->settings;
      pass = step->pass;
      if (gate.holding()) return 0;
    }
    const auto consumed = nghttp3_conn_read_stream(h3_, sid, pass.data(), pass.size(), fin);
    if (consumed < 0) {
      app_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, sid, static_cast<std::uint64_t>(consumed));
    ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(consumed));
    return 0;
  }

  int recv_data(std::int64_t sid, std::span<const std::uint8_t> data) {
    ngtcp2_conn_extend_max_stream_offset(conn_, sid, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    auto it = streams_.find(sid);
    if (it == streams_.end() || !it->second.session) return 0;
    auto& st = it->second;
    st.in.append(data);
    for (;;) {
      auto r = st.in.receive(relay_.packet);
      if (!r) {
        ngtcp2_conn_shutdown_stream(conn_, sid, h3::kH3MessageError);
        return 0;
      }
      if (!*r) return 0;
      if ((*r)->kind == masque::CapsuleStream::Event::Kind::Packet)
        st.session->from_client({relay_.packet.data(), (*r)->length});
    }
  }

  void recv_datagram(std::span<const std::uint8_t> data) {
    auto d = masque::parse_h3_datagram(data);
    if (!d || d->context_id != 0) return;
    auto it = streams_.find(static_cast<std::int64_t>(d->quarter_stream_id << 2));
    if (it == streams_.end() || !it->second.session) return;
    it->second.session->from_client(d->data);
  }

  std::size_t datagram_limit() const {
    if (!relay_.options.datagrams || !relay_.options.announce_datagrams || !peer_ || !peer_->h3_datagram) return 0;
    const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp) return 0;
    return h3::max_datagram_payload(rp->max_datagram_frame_size, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
                                    ngtcp2_conn_get_dcid(conn_)->datalen);
  }

  void queue_datagram(Buffer d) {
    if (dgrams_.size() >= kMaxDatagramsOut) dgrams_.pop_front();
    dgrams_.push_back(std::move(d));
  }

  void push_body(std::int64_t sid, Stream& st, Buffer bytes) {
    if (bytes.empty()) return;
    st.queued += bytes.size();
    st.body.push_back(std::move(bytes));
    nghttp3_conn_resume_stream(h3_, sid);
  }

  void answer(std::int64_t sid) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    auto& st = it->second;
    auto& core = relay_.core;
    core.count_request();
    const Script script = core.script();
    if (script.never_answer) return;
    if (script.reset_stream) {
      ngtcp2_conn_shutdown_stream(conn_, sid, 0x10b);  // H3_REQUEST_REJECTED
      return;
    }
    unsigned status = st.method == "CONNECT" ? core.admit(st.protocol, st.path, st.token) : 405;
    if (script.status) status = *script.status;
    const std::string status_text = std::to_string(status);
    const std::string padding(relay_.options.response_padding, 'p');
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP3_NV_FLAG_NONE};
    };
    std::vector<nghttp3_nv> nva{nv(":status", status_text)};
    if (status == 200) nva.push_back(nv("capsule-protocol", "?1"));
    if (!padding.empty()) nva.push_back(nv("x-padding", padding));
    core.count_response();
    if (status != 200) {
      nghttp3_conn_submit_response(h3_, sid, nva.data(), nva.size(), nullptr);
      return;
    }
    st.tunnel = true;
    st.eof = script.end_after_response;
    if (!st.eof) {
      auto* relay = &relay_;
      st.session = core.open_session([relay] { relay->poke(); });
      Buffer out = script.before_assign;
      if (script.assign)
        masque::encode_capsule(masque::AddressAssignCapsule{script.assign_list.value_or(st.session->assigned())}, out);
      out.insert(out.end(), script.after_assign.begin(), script.after_assign.end());
      if (script.endless_capsule) {
        masque::write_varint(0x2a, out);
        masque::write_varint(masque::kVarintMax, out);
        st.endless = true;
      }
      st.queued += out.size();
      if (!out.empty()) st.body.push_back(std::move(out));
    }
    nghttp3_data_reader dr{[](nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t veccnt,
                              std::uint32_t* pflags, void* u, void*) -> nghttp3_ssize {
      return static_cast<Conn*>(u)->read_body(id, vec, veccnt, pflags);
    }};
    nghttp3_conn_submit_response(h3_, sid, nva.data(), nva.size(), &dr);
  }

  nghttp3_ssize read_body(std::int64_t sid, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* pflags) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    auto& st = it->second;
    if (st.handed == st.body.size() && st.endless && st.queued < kMaxBodyOut) {
      st.body.emplace_back(16384, 0);
      st.queued += 16384;
    }
    std::size_t n = 0;
    while (n < veccnt && st.handed < st.body.size()) {
      auto& c = st.body[st.handed++];
      vec[n++] = {c.data(), c.size()};
    }
    if (st.eof && st.handed == st.body.size()) *pflags |= NGHTTP3_DATA_FLAG_EOF;
    if (n == 0 && !st.eof) return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
  }

  void ack_body(std::int64_t sid, std::uint64_t len) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    auto& st = it->second;
    while (len > 0 && !st.body.empty()) {
      const std::uint64_t left = st.body.front().size() - st.acked;
      if (len < left) {
        st.acked += len;
        return;
      }
      len -= left;
      st.queued -= st.body.front().size();
      st.body.pop_front();
      st.acked = 0;
      if (st.handed > 0) --st.handed;
    }
  }

  H3Relay::Impl& relay_;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  std::vector<std::string> cids_;
  std::optional<std::uint64_t> app_error_;
  std::int64_t ctrl_ = -1;
  Buffer ctrl_preface_;
  std::size_t ctrl_sent_ = 0;
  bool ctrl_blocked_ = false;
  std::map<std::int64_t, h3::PeerStreamGate> gates_;
  std::optional<h3::PeerSettings> peer_;
  std::map<std::int64_t, Stream> streams_;
  std::deque<Buffer> dgrams_;
  bool more_ = false;
};

H3Relay::Impl::~Impl() {
  stop = true;
  if (wake >= 0) poke();
  if (thread.joinable()) thread.join();
  conns.clear();
  if (sock >= 0) ::close(sock);
  if (wake >= 0) ::close(wake);
  if (priority) gnutls_priority_deinit(priority);
  if (creds) gnutls_certificate_free_credentials(creds);
}

void H3Relay::Impl::on_packet(std::span<const std::uint8_t> pkt, const sockaddr_storage& from, socklen_t fromlen) {
  const auto* data = pkt.data();
  const std::size_t len = pkt.size();
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen) != 0) return;
  auto found = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  Conn* c = found == by_cid.end() ? nullptr : found->second;
  if (!c) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto fresh = std::make_unique<Conn>(*this);
    if (!fresh->init(hd, from, fromlen)) return;
    c = fresh.get();
    conns.push_back(std::move(fresh));
  }
  if (!c->read(data, len, from, fromlen)) conns.remove_if([c](const auto& p) { return p.get() == c; });
}

void H3Relay::Impl::loop() {
  std::vector<SocketAddr> seen;
  while (!stop) {
    ngtcp2_tstamp next = UINT64_MAX;
    for (const auto& c : conns) next = std::min(next, c->expiry());
    const auto now = now_ts();
    int timeout_ms = 100;
    if (next != UINT64_MAX) timeout_ms = next <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((next - now) / 1000000 + 1, 100));
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    (void)::poll(fds, 2, timeout_ms);
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      (void)::read(wake, &v, sizeof v);
    }
    for (int round = 0; round < 8; ++round) {
      const std::size_t n = rx.read(sock);
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) on_packet(rx.data(i), rx.from(i), rx.fromlen(i));
    }
    Buffer inj;
    std::vector<Buffer> inj_d;
    bool close_now = false;
    {
      std::lock_guard lock(mu);
      inj.swap(injected);
      inj_d.swap(injected_datagrams);
      close_now = std::exchange(close_requested, false);
    }
    for (auto it = conns.begin(); it != conns.end();) {
      auto& c = **it;
      if (close_now) {
        c.close(h3::kH3NoError);
        it = conns.erase(it);
        continue;
      }
      c.pump(inj, inj_d);
      if (!c.on_timer() || !c.write()) {
        it = conns.erase(it);
        continue;
      }
      ++it;
    }
    flush();
    seen.clear();
    for (const auto& c : conns)
      if (auto a = c->client()) seen.push_back(*a);
    std::lock_guard lock(mu);
    clients = seen;
  }
}

H3Relay::H3Relay(RelayCore& core, Options options) : impl_(std::make_unique<Impl>(core, std::move(options))) {
  auto& im = *impl_;
  gnutls_certificate_allocate_credentials(&im.creds);
  if (gnutls_certificate_set_x509_key_file(im.creds, im.options.cert.c_str(), im.options.key.c_str(), GNUTLS_X509_FMT_PEM) < 0)
    throw std::runtime_error("relay: cannot load " + im.options.cert);
  if (gnutls_priority_init2(&im.priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr, 0) < 0)
    throw std::runtime_error("relay: TLS priorities");
  auto addr = IpAddr::parse(im.options.listen);
  if (!addr) throw std::runtime_error("relay: bad listen address " + im.options.listen);
  SocketAddr sa{*addr, im.options.port};
  sockaddr_storage ss{};
  const socklen_t len = sa.to_sockaddr(ss);
  im.sock = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (im.sock < 0 || ::bind(im.sock, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error(std::string("relay: bind: ") + std::strerror(errno));
  const int size = 8 << 20;
  (void)::setsockopt(im.sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)::setsockopt(im.sock, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  im.local_len = sizeof im.local;
  ::getsockname(im.sock, reinterpret_cast<sockaddr*>(&im.local), &im.local_len);
  port_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&im.local))->port;
  im.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  im.thread = std::thread([&im] { im.loop(); });
}

H3Relay::~H3Relay() = default;

void H3Relay::inject(const std::vector<std::uint8_t>& bytes) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->injected.insert(impl_->injected.end(), bytes.begin(), bytes.end());
  }
  impl_->poke();
}

void H3Relay::inject_datagram(const std::vector<std::uint8_t>& payload) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->injected_datagrams.push_back(payload);
  }
  impl_->poke();
}

void H3Relay::close_all() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->close_requested = true;
  }
  impl_->poke();
}

std::size_t H3Relay::live_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clients.size();
}

std::vector<SocketAddr> H3Relay::client_addresses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clients;
}

}  // namespace teskal::relay
