#pragma once
// The seam between the connection engine and the tunnel transports: a Transport builds a Tunnel to one relay
// endpoint; a Tunnel moves whole IP packets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "common/secret.hpp"
#include "core/model.hpp"
#include "core/transport_error.hpp"

namespace teskal::transport {

using core::Endpoint;
using core::TransportError;
using core::TransportKind;

inline constexpr std::uint16_t kTunnelMtu = 1280;

struct TunnelStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t stream_fallback_tx = 0;
  std::uint64_t stream_fallback_rx = 0;
  friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

// What a connect presents to the relay: the device's WireGuard private key (base64) or one access token in
// its presentation form.
struct Credentials {
  enum class Kind : std::uint8_t { WgKey = 0, Token = 1 };
  Kind kind;
  SecretString value;

  static Credentials wg_key(SecretString key) { return {Kind::WgKey, std::move(key)}; }
  static Credentials token(SecretString tok) { return {Kind::Token, std::move(tok)}; }
  Credentials clone() const { return {kind, value.clone()}; }
};

// Looks up a pinned address for a host and port; nothing means "resolve it yourself".
using Resolver = std::function<std::optional<SocketAddr>(std::string_view host, std::uint16_t port)>;
// Receives the handle of every socket a transport creates, after it is bound and before first use.
using SocketHook = std::function<void(int fd)>;

class Migrator {
 public:
  virtual ~Migrator() = default;
  virtual std::string debug() const = 0;
  // Moves the outer connection to a new local UDP socket without a new handshake.
  virtual rt::awaitable<Result<void, TransportError>> migrate() = 0;
};

// A tunnel is closed by dropping it. One send and one recv may be in flight at the same time (the packet pump
// drives each direction on its own); a recv that is dropped while it waits loses no packet.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::string debug() const = 0;
  // One whole IP packet (at most 65535 bytes).
  virtual rt::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) = 0;
  // Writes at most one IP packet into `buf` and gives its length; 0 means a control message was consumed and
  // the caller should call again.
  virtual rt::awaitable<Result<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) = 0;
  virtual std::uint16_t mtu() const { return kTunnelMtu; }
  virtual TunnelStats stats() const = 0;
  virtual std::vector<IpNetwork> addresses() const = 0;
  virtual std::optional<IpAddr> remote_ip() const = 0;
  virtual std::shared_ptr<Migrator> migrator() const = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string debug() const = 0;
  virtual TransportKind kind() const = 0;
  // The caller lends endpoint and credentials for the life of the operation. Dropping (cancelling) the
  // operation releases everything the attempt opened.
  virtual rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> connect(const Endpoint& endpoint,
                                                                                 const Credentials& credentials) = 0;
};

// The checks every transport makes before any network activity: an endpoint of another kind is Unsupported,
// credentials of the wrong variant AuthRejected.
inline std::optional<TransportError> check_connect_inputs(TransportKind own, Credentials::Kind needed,
                                                          const Endpoint& endpoint, const Credentials& creds) {
  if (endpoint.transport != own) return TransportError::unsupported();
  if (creds.kind != needed) return TransportError::auth_rejected();
  return std::nullopt;
}

}  // namespace teskal::transport
