#pragma once
// A TLS session over a non-blocking TCP socket, driven by readiness waits on the runtime. Used by one task at
// a time: the task that owns the connection reads and writes through it.

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "transport/tls/settings.hpp"

namespace teskal::transport::tls {

class TlsStream {
 public:
  // Takes a connected socket and a configured session (client or server).
  TlsStream(asio::ip::tcp::socket socket, Session session);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The error text is GnuTLS's (certificate problems included).
  rt::awaitable<Result<void, std::string>> handshake();
  // The protocol the peer selected by ALPN; empty when none.
  std::string alpn() const;

  enum class Status : std::uint8_t { Ok, WouldBlock, Closed, Failed };
  struct Io {
    Status status;
    std::size_t n = 0;
  };
  // Without waiting. After WouldBlock from try_write, call it again with the same bytes.
  Io try_read(std::span<std::uint8_t> buf);
  Io try_write(std::span<const std::uint8_t> bytes);
  // Bytes are waiting (decrypted, or read from the socket) that a socket readiness wait would not announce.
  bool read_pending() const;
  rt::awaitable<void> wait_readable();
  rt::awaitable<void> wait_writable();

  // Waiting forms: read_some gives 0 at the end of the stream.
  rt::awaitable<Result<std::size_t, std::string>> read_some(std::span<std::uint8_t> buf);
  rt::awaitable<Result<void, std::string>> write_all(std::span<const std::uint8_t> bytes);

  asio::ip::tcp::socket& socket() { return socket_; }
  gnutls_session_t session() const { return session_.get(); }
  const std::string& last_error() const { return last_error_; }

 private:
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned ms);

  asio::ip::tcp::socket socket_;
  Session session_;
  std::string last_error_;
  // What one read from the socket brought beyond what GnuTLS asked for (it asks for each record's header and
  // body apart).
  std::vector<std::uint8_t> in_;
  std::size_t in_head_ = 0;
  std::size_t in_tail_ = 0;
};

}  // namespace teskal::transport::tls
