#pragma once
// The error of a transport's connect and of a tunnel's send and receive.

#include <ostream>
#include <string>
#include <string_view>

namespace teskal::core {

struct TransportError {
  enum class Kind : std::uint8_t { HandshakeTimeout, Unreachable, AuthRejected, Unsupported, Io };
  Kind kind = Kind::Io;
  std::string message;  // Io only

  static TransportError handshake_timeout() { return {Kind::HandshakeTimeout, {}}; }
  static TransportError unreachable() { return {Kind::Unreachable, {}}; }
  static TransportError auth_rejected() { return {Kind::AuthRejected, {}}; }
  static TransportError unsupported() { return {Kind::Unsupported, {}}; }
  static TransportError io(std::string_view m) { return {Kind::Io, std::string(m)}; }

  std::string display() const {
    switch (kind) {
      case Kind::HandshakeTimeout: return "handshake timed out";
      case Kind::Unreachable: return "network unreachable or blocked";
      case Kind::AuthRejected: return "authentication rejected by edge";
      case Kind::Unsupported: return "endpoint does not support this transport";
      case Kind::Io: return "io: " + message;
    }
    return "io: " + message;
  }
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const TransportError& e) { return os << e.display(); }

}  // namespace teskal::core
