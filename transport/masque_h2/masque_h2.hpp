#pragma once
// MASQUE CONNECT-IP over HTTP/2: one extended CONNECT stream on TLS over TCP; every IP packet travels as a
// DATAGRAM capsule on that stream. The fallback for networks that block UDP.

#include <memory>
#include <string>

#include "transport/transport.hpp"

namespace teskal::transport::tls {
class ClientConfig;
}

namespace teskal::transport::masque_h2 {

class MasqueH2Transport final : public Transport {
 public:
  // The built-in trust anchors, ALPN "h2".
  MasqueH2Transport();
  // Other TLS settings (tests: a client config trusting a test CA).
  explicit MasqueH2Transport(std::shared_ptr<const tls::ClientConfig> tls);
  ~MasqueH2Transport() override;

  MasqueH2Transport& with_resolver(Resolver resolver);
  MasqueH2Transport& with_socket_hook(SocketHook hook);

  std::string debug() const override;
  TransportKind kind() const override { return TransportKind::MasqueH2; }
  rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(const Endpoint& endpoint,
                                                                         const Credentials& credentials) override;

 private:
  std::shared_ptr<const tls::ClientConfig> tls_;
  std::shared_ptr<const Resolver> resolver_;
  std::shared_ptr<const SocketHook> socket_hook_;
};

}  // namespace teskal::transport::masque_h2
