#pragma once
// A test CONNECT-IP relay over HTTP/3 (ngtcp2's and nghttp3's server side over GnuTLS), on its own thread.
// It admits, assigns and forwards through a RelayCore and fails on purpose as the core's script and its own
// options say.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ip.hpp"
#include "tools/relay/relay_core.hpp"

namespace teskal::relay {

class H3Relay {
 public:
  struct Options {
    std::string cert;  // PEM files of the relay's certificate chain and key
    std::string key;
    std::string listen = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    bool datagrams = true;           // take QUIC DATAGRAM frames (the transport parameter)
    bool announce_datagrams = true;  // announce HTTP datagrams in SETTINGS
    bool send_settings = true;   // false: no control stream, so the client never sees SETTINGS
    std::size_t response_padding = 0;  // a header of this many bytes in every response
  };

  H3Relay(RelayCore& core, Options options);
  ~H3Relay();
  H3Relay(const H3Relay&) = delete;
  H3Relay& operator=(const H3Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // Raw request-stream bytes for every established tunnel stream, after what is already queued.
  void inject(const std::vector<std::uint8_t>& bytes);
  // A QUIC datagram with this payload on every connection.
  void inject_datagram(const std::vector<std::uint8_t>& payload);
  // Closes every connection with application error H3_NO_ERROR.
  void close_all();
  std::size_t live_connections() const;
  // Where each live connection's client sends from, as the relay sees it now.
  std::vector<SocketAddr> client_addresses() const;

  struct Impl;

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teskal::relay
