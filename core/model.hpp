#pragma once
// Value types shared by the engine, the transports, the directory and the control channel.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.hpp"
#include "protocol/rpc_model.hpp"

namespace teskal::core {

// The records carried on the control pipe live in protocol/, below both programs.
using protocol::ConnState;
using protocol::enum_from_name;
using protocol::enum_name;
using protocol::KillSwitchMode;
using protocol::kConnStateNames;
using protocol::kKillSwitchNames;
using protocol::kTokenClassDiag;
using protocol::kTokenClassNames;
using protocol::kTransportKindDiag;
using protocol::kTransportKindNames;
using protocol::name;
using protocol::TokenClass;
using protocol::TransportKind;

// Declaration order is kept: other code stores and compares it by index.
enum class Hosting : std::uint8_t { DedicatedRamOnly = 0, CloudVm = 1 };
inline constexpr std::array<std::string_view, 2> kHostingNames = {"dedicated_ram_only", "cloud_vm"};
inline constexpr std::array<std::string_view, 2> kHostingDiag = {"DedicatedRamOnly", "CloudVm"};

inline std::string_view name(Hosting h) { return enum_name(h, kHostingNames); }

// ---- Directory document records ----

struct Endpoint {
  TransportKind transport = TransportKind::Wg;
  std::string host;  // host name or IP address literal
  std::uint16_t port = 0;
  std::optional<std::uint16_t> port_range_end;
  std::optional<std::string> wg_public_key;  // standard base64 of 32 bytes
  std::vector<IpAddr> addrs;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Relay {
  std::string id;
  std::string country;
  std::string city;
  Hosting hosting = Hosting::DedicatedRamOnly;
  std::vector<Endpoint> endpoints;
  std::uint32_t weight = 0;
  friend bool operator==(const Relay&, const Relay&) = default;
};

struct IssuerKey {
  std::string key_id;      // lower-case hex SHA-256 of the decoded public key
  std::string public_key;  // standard base64 of the DER RSA public key
  std::uint64_t not_after = 0;
  TokenClass token_class = TokenClass::Standard;
  friend bool operator==(const IssuerKey&, const IssuerKey&) = default;
};

struct Directory {
  std::uint32_t schema_version = 0;
  std::uint64_t serial = 0;
  std::uint64_t expires_at = 0;
  std::vector<Relay> relays;
  std::vector<IssuerKey> issuer_keys;
  friend bool operator==(const Directory&, const Directory&) = default;
};

// Tunnel addressing assigned to the device's WireGuard key, its addresses checked (the pipe carries them as
// texts: protocol::WgInterface).
struct WgInterface {
  std::vector<IpNetwork> addresses;
  std::vector<IpAddr> dns;
  friend bool operator==(const WgInterface&, const WgInterface&) = default;
};

using protocol::BlindedRequest;
using protocol::DirectoryInfo;
using protocol::IssueTokensRequest;
using protocol::IssueTokensResponse;
using protocol::kProtocolVersion;
using protocol::RelaySummary;
using protocol::Signed;
using protocol::Status;
using protocol::TokenInfo;

std::ostream& operator<<(std::ostream& os, const Endpoint& e);
std::ostream& operator<<(std::ostream& os, const Relay& r);
std::ostream& operator<<(std::ostream& os, const IssuerKey& k);

}  // namespace teskal::core
