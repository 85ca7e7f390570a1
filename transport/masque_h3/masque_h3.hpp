#pragma once
// MASQUE CONNECT-IP over HTTP/3: one extended CONNECT on a QUIC connection. IP packets travel as HTTP
// datagrams in QUIC DATAGRAM frames, or as DATAGRAM capsules on the request stream when they do not fit or
// the relay takes no datagrams. The tunnel can move to a new UDP socket without a new handshake.

#include <memory>
#include <string>

#include "transport/transport.hpp"

namespace teskal::transport::tls {
class ClientConfig;
}

namespace teskal::transport::masque_h3 {

class MasqueH3Transport final : public Transport {
 public:
  // The built-in trust anchors, ALPN "h3".
  MasqueH3Transport();
  // Other TLS settings (tests: a client config trusting a test CA).
  explicit MasqueH3Transport(std::shared_ptr<const tls::ClientConfig> tls);
  ~MasqueH3Transport() override;

  MasqueH3Transport& with_resolver(Resolver resolver);
  MasqueH3Transport& with_socket_hook(SocketHook hook);

  std::string debug() const override;
  TransportKind kind() const override { return TransportKind::MasqueH3; }
  rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(const Endpoint& endpoint,
                                                                         const Credentials& credentials) override;

 private:
  std::shared_ptr<const tls::ClientConfig> tls_;
  std::shared_ptr<const Resolver> resolver_;
  std::shared_ptr<const SocketHook> socket_hook_;
};

}  // namespace teskal::transport::masque_h3
