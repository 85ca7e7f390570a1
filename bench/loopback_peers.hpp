#pragma once
// What the tunnel benchmarks hand a transport to reach a far end on loopback: the endpoint and the
// credentials, for WireGuard (a fresh key pair) and for the MASQUE relays (the one token they admit).

#include <cstdint>
#include <string>

#include "common/encoding.hpp"
#include "core/model.hpp"
#include "transport/transport.hpp"
#include "transport/wireguard/crypto.hpp"

namespace teskal::bench {

inline constexpr const char* kBenchToken = "bench-token";

inline core::Endpoint loopback_endpoint(core::TransportKind kind, std::uint16_t port) {
  core::Endpoint ep;
  ep.transport = kind;
  ep.host = "127.0.0.1";
  ep.port = port;
  return ep;
}

inline transport::Credentials token_credentials() {
  return transport::Credentials::token(SecretString(std::string(kBenchToken)));
}

// A device key and a relay key; the endpoint names the relay's public key.
struct WgKeys {
  transport::wireguard::Key device, relay;
  WgKeys() {
    transport::wireguard::os_random(device.span());
    transport::wireguard::os_random(relay.span());
  }
  core::Endpoint endpoint(std::uint16_t port) const {
    auto ep = loopback_endpoint(core::TransportKind::Wg, port);
    ep.wg_public_key = base64_encode(transport::wireguard::x25519_public(relay));
    return ep;
  }
  transport::Credentials credentials() const {
    return transport::Credentials::wg_key(SecretString(base64_encode(device.span())));
  }
};

}  // namespace teskal::bench
