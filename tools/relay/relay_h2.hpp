#pragma once
// A test CONNECT-IP relay over HTTP/2 (nghttp2's server side over GnuTLS), on its own runtime. It admits,
// assigns and forwards through a RelayCore and fails on purpose as the core's script says.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ip.hpp"
#include "tools/relay/relay_core.hpp"

namespace teskal::relay {

class H2Relay {
 public:
  struct Options {
    std::string cert;  // PEM files of the relay's certificate chain and key
    std::string key;
    std::string listen = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    unsigned threads = 2;
    std::string alpn = "h2";  // what the relay selects; empty selects nothing
  };

  H2Relay(RelayCore& core, Options options);
  ~H2Relay();
  H2Relay(const H2Relay&) = delete;
  H2Relay& operator=(const H2Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // Raw stream bytes sent on every established tunnel stream, after what is already queued.
  void inject(const std::vector<std::uint8_t>& bytes);
  std::size_t live_connections() const;

  struct Impl;

 private:
  RelayCore& core_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teskal::relay
