#include "transport/tls/stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace teskal::transport::tls {

namespace {
// Enough for a few records of the largest size in one system call.
constexpr std::size_t kReadAhead = 64 * 1024;
}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, Session session)
    : socket_(std::move(socket)), session_(std::move(session)), in_(kReadAhead) {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  // GnuTLS writes to the socket itself; reads come through the read-ahead buffer.
  gnutls_transport_set_ptr2(session_.get(), this,
                            reinterpret_cast<gnutls_transport_ptr_t>(static_cast<std::intptr_t>(socket_.native_handle())));
  gnutls_transport_set_pull_function(session_.get(), &TlsStream::pull);
  gnutls_transport_set_pull_timeout_function(session_.get(), &TlsStream::pull_timeout);
}

ssize_t TlsStream::pull(gnutls_transport_ptr_t p, void* data, std::size_t size) {
  auto& self = *static_cast<TlsStream*>(p);
  if (self.in_head_ == self.in_tail_) {
    ssize_t n;
    do n = ::recv(self.socket_.native_handle(), self.in_.data(), self.in_.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      gnutls_transport_set_errno(self.session_.get(), errno);
      return -1;
    }
    self.in_head_ = 0;
    self.in_tail_ = static_cast<std::size_t>(n);
    if (n == 0) return 0;
  }
  const std::size_t n = std::min(size, self.in_tail_ - self.in_head_);
  std::memcpy(data, self.in_.data() + self.in_head_, n);
  self.in_head_ += n;
  return static_cast<ssize_t>(n);
}

int TlsStream::pull_timeout(gnutls_transport_ptr_t p, unsigned ms) {
  auto& self = *static_cast<TlsStream*>(p);
  if (self.in_head_ != self.in_tail_) return 1;
  pollfd pfd{self.socket_.native_handle(), POLLIN, 0};
  const int timeout = ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms);
  int r;
  do r = ::poll(&pfd, 1, timeout);
  while (r < 0 && errno == EINTR);
  return r;
}

TlsStream::~TlsStream() = default;

namespace {

std::string handshake_error(gnutls_session_t s, int rc) {
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || rc == GNUTLS_E_CERTIFICATE_ERROR) {
    gnutls_datum_t text{};
    const unsigned status = gnutls_session_get_verify_cert_status(s);
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      std::string out(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
      return out;
    }
  }
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED)
    return std::string("received alert: ") + gnutls_alert_get_name(gnutls_alert_get(s));
  return gnutls_strerror(rc);
}

}  // namespace

rt::awaitable<void> TlsStream::wait_readable() {
  std::error_code ec;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(rt::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

rt::awaitable<void> TlsStream::wait_writable() {
  std::error_code ec;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(rt::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

rt::awaitable<Result<void, std::string>> TlsStream::handshake() {
  gnutls_session_t s = session_.get();
  for (;;) {
    const int rc = gnutls_handshake(s);
    if (rc == GNUTLS_E_SUCCESS) co_return ok_v;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (gnutls_record_get_direction(s) == 0) {
        co_await wait_readable();
      } else {
        co_await wait_writable();
      }
      continue;
    }
    if (gnutls_error_is_fatal(rc)) {
      last_error_ = handshake_error(s, rc);
      co_return err(last_error_);
    }
  }
}

std::string TlsStream::alpn() const {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session_.get(), &p) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

TlsStream::Io TlsStream::try_read(std::span<std::uint8_t> buf) {
  const ssize_t r = gnutls_record_recv(session_.get(), buf.data(), buf.size());
  if (r > 0) return {Status::Ok, static_cast<std::size_t>(r)};
  if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION) return {Status::Closed};
  if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(r)))
    return {Status::WouldBlock};
  last_error_ = gnutls_strerror(static_cast<int>(r));
  return {Status::Failed};
}

TlsStream::Io TlsStream::try_write(std::span<const std::uint8_t> bytes) {
  const ssize_t r = gnutls_record_send(session_.get(), bytes.data(), bytes.size());
  if (r >= 0) return {Status::Ok, static_cast<std::size_t>(r)};
  if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) return {Status::WouldBlock};
  last_error_ = gnutls_strerror(static_cast<int>(r));
  return {Status::Failed};
}

bool TlsStream::read_pending() const {
  return gnutls_record_check_pending(session_.get()) > 0 || in_head_ != in_tail_;
}

rt::awaitable<Result<std::size_t, std::string>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    auto io = try_read(buf);
    switch (io.status) {
      case Status::Ok: co_return io.n;
      case Status::Closed: co_return std::size_t{0};
      case Status::Failed: co_return err(last_error_);
      case Status::WouldBlock:
        if (!read_pending()) co_await wait_readable();
        break;
    }
  }
}

rt::awaitable<Result<void, std::string>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto io = try_write(bytes);
    switch (io.status) {
      case Status::Ok: bytes = bytes.subspan(io.n); break;
      case Status::Closed:
      case Status::Failed: co_return err(last_error_);
      case Status::WouldBlock: co_await wait_writable(); break;
    }
  }
  co_return ok_v;
}

}  // namespace teskal::transport::tls
