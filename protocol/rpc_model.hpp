#pragma once
// The records the two programs exchange on the control pipe: the status, the enumerations it carries, and
// the results and parameters of the pipe's methods. Pure values; each program keeps its own codec, because
// the service and the desktop program read these records by different rules.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.hpp"

namespace teskal::protocol {

// Each enumeration keeps its declaration order: other code stores and compares them by index.

enum class TransportKind : std::uint8_t { Wg = 0, WgObfs = 1, MasqueH3 = 2, MasqueH2 = 3 };
inline constexpr std::array<std::string_view, 4> kTransportKindNames = {"wg", "wg_obfs", "masque_h3", "masque_h2"};
inline constexpr std::array<std::string_view, 4> kTransportKindDiag = {"Wg", "WgObfs", "MasqueH3", "MasqueH2"};

enum class TokenClass : std::uint8_t { Standard = 0, DedicatedIp = 1 };
inline constexpr std::array<std::string_view, 2> kTokenClassNames = {"standard", "dedicated_ip"};
inline constexpr std::array<std::string_view, 2> kTokenClassDiag = {"Standard", "DedicatedIp"};

enum class KillSwitchMode : std::uint8_t { Off = 0, WhileConnecting = 1, Persistent = 2 };
inline constexpr std::array<std::string_view, 3> kKillSwitchNames = {"off", "while_connecting", "persistent"};

// The status state, one per core state (idle, racing, connected, reasserting, blocking, failed).
enum class ConnState : std::uint8_t { Idle = 0, Connecting = 1, Connected = 2, Reconnecting = 3, Blocking = 4, Failed = 5 };
inline constexpr std::array<std::string_view, 6> kConnStateNames = {"idle",         "connecting", "connected",
                                                                    "reconnecting", "blocking",   "failed"};

template <class E, std::size_t N>
constexpr std::string_view enum_name(E e, const std::array<std::string_view, N>& names) {
  auto i = static_cast<std::size_t>(e);
  return i < N ? names[i] : std::string_view("?");
}
template <class E, std::size_t N>
constexpr std::optional<E> enum_from_name(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

inline std::string_view name(TransportKind k) { return enum_name(k, kTransportKindNames); }
inline std::string_view name(TokenClass c) { return enum_name(c, kTokenClassNames); }
inline std::string_view name(KillSwitchMode m) { return enum_name(m, kKillSwitchNames); }
inline std::string_view name(ConnState s) { return enum_name(s, kConnStateNames); }

// The signed directory envelope, carried unchanged from the account service to the service.
struct Signed {
  std::string key_id;
  std::string payload;    // standard base64 of the directory document
  std::string signature;  // standard base64 of the Ed25519 signature
  std::string domain;
  friend bool operator==(const Signed&, const Signed&) = default;
};

struct RelaySummary {
  std::string id;
  std::string country;
  std::string city;
  friend bool operator==(const RelaySummary&, const RelaySummary&) = default;
};

// What the desktop program learns of the verified directory.
struct DirectoryInfo {
  std::uint64_t serial = 0;
  std::vector<RelaySummary> relays;
  std::vector<std::string> issuer_key_ids;
  friend bool operator==(const DirectoryInfo&, const DirectoryInfo&) = default;
};

struct IssueTokensRequest {
  TokenClass token_class = TokenClass::Standard;
  std::string key_id;
  std::vector<std::string> blinded_messages;  // standard base64
  friend bool operator==(const IssueTokensRequest&, const IssueTokensRequest&) = default;
};

struct IssueTokensResponse {
  std::vector<std::string> blind_signatures;  // standard base64
  friend bool operator==(const IssueTokensResponse&, const IssueTokensResponse&) = default;
};

// Result of blind_tokens: the request to forward to the account service.
struct BlindedRequest {
  IssueTokensRequest request;
  friend bool operator==(const BlindedRequest&, const BlindedRequest&) = default;
};

// Result of store_tokens and forget_tokens.
struct TokenInfo {
  std::uint32_t stored = 0;
  std::uint32_t tokens_available = 0;
  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// Result of wg_public_key, rotate_wg_key and set_wg_interface.
struct WgKeyInfo {
  std::string wg_public_key;  // standard base64 of the X25519 public key (44 characters)
  bool interface_set = false;
  friend bool operator==(const WgKeyInfo&, const WgKeyInfo&) = default;
};

// The tunnel addressing the account service assigned to the device's key, as set_wg_interface carries it:
// the addresses as the account service wrote them ("address/prefix", checked by the service), the DNS
// servers as addresses.
struct WgInterface {
  std::vector<std::string> addresses;
  std::vector<IpAddr> dns;
  friend bool operator==(const WgInterface&, const WgInterface&) = default;
};

inline constexpr std::uint32_t kProtocolVersion = 5;

struct Status {
  std::uint32_t protocol_version = kProtocolVersion;
  ConnState state = ConnState::Idle;
  std::optional<std::string> relay_id;
  std::optional<TransportKind> transport;
  std::optional<std::string> reason;
  KillSwitchMode kill_switch = KillSwitchMode::WhileConnecting;
  bool firewall_active = false;
  std::uint32_t tokens_available = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

std::ostream& operator<<(std::ostream& os, const Status& s);

}  // namespace teskal::protocol
