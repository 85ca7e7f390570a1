#pragma once
// WireGuard tunnels to a relay over UDP: WgTransport makes them, each one running its own engine session over
// a UDP socket connected to the relay.

#include <string>
#include <string_view>

#include "transport/transport.hpp"
#include "transport/wireguard/crypto.hpp"

namespace teskal::transport::wireguard {

// A key as 44 characters of canonical standard base64 (32 bytes); anything else is Io "invalid WireGuard key".
Result<Key, TransportError> parse_key(std::string_view text);

class WgTransport final : public Transport {
 public:
  WgTransport() = default;

  WgTransport& with_resolver(Resolver resolver) & {
    resolver_ = std::move(resolver);
    return *this;
  }
  WgTransport&& with_resolver(Resolver resolver) && { return std::move(with_resolver(std::move(resolver))); }
  WgTransport& with_socket_hook(SocketHook hook) & {
    socket_hook_ = std::move(hook);
    return *this;
  }
  WgTransport&& with_socket_hook(SocketHook hook) && { return std::move(with_socket_hook(std::move(hook))); }

  std::string debug() const override;
  TransportKind kind() const override { return TransportKind::Wg; }
  rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(const Endpoint& endpoint,
                                                                         const Credentials& credentials) override;

 private:
  Resolver resolver_;
  SocketHook socket_hook_;
};

}  // namespace teskal::transport::wireguard
