#pragma once
// The pure rules of the transport race: which endpoints are worth trying, which one of each kind is tried,
// when each attempt starts, and what a race that produced no tunnel reports. The connector runs the race.

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "core/transport_error.hpp"

namespace teskal::core::race {

inline constexpr std::string_view kLogTarget = "teskal_core::race";

// Kinds in the order their candidates are built.
inline constexpr std::array<TransportKind, 3> kCandidateKinds = {TransportKind::Wg, TransportKind::MasqueH3,
                                                                 TransportKind::MasqueH2};
// Start of each candidate after the race began, by its position in the candidate list.
inline constexpr std::array<std::chrono::milliseconds, 3> kStartDelays = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(300), std::chrono::milliseconds(800)};
inline constexpr std::chrono::seconds kDeadline{6};

// Failure codes of a race.
inline constexpr std::string_view kUnknownRelay = "unknown_relay";
inline constexpr std::string_view kNothingToTry = "nothing_to_try";
inline constexpr std::string_view kNoCredentials = "no_credentials";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kAuthRejected = "auth_rejected";
inline constexpr std::string_view kAllTransportsFailed = "all_transports_failed";
inline constexpr std::string_view kWgInterfaceMissing = "wg_interface_missing";

// An endpoint can be tried when a transport of its kind exists and, for the WireGuard kinds, the device has
// a WireGuard interface. `available` lists the kinds that have a transport.
bool is_usable(const Endpoint& endpoint, std::span<const TransportKind> available, bool has_wg_interface);
// The usable endpoints of a relay, in the relay's order.
std::vector<Endpoint> usable_endpoints(const Relay& relay, std::span<const TransportKind> available,
                                       bool has_wg_interface);

// The first endpoint of each candidate kind (only the first is ever tried), in candidate order.
struct Pick {
  TransportKind kind;
  std::size_t endpoint;  // index into the usable endpoints
  friend bool operator==(const Pick&, const Pick&) = default;
};
std::vector<Pick> pick_endpoints(std::span<const Endpoint> usable);

// Positions past the last delay start with the last one.
std::chrono::milliseconds start_delay(std::size_t position);

bool uses_token(TransportKind kind);

// The code once every attempt has ended without a tunnel: "auth_rejected" when every recorded error was
// AuthRejected (also when none was recorded), else "all_transports_failed".
std::string_view exhausted_code(std::span<const TransportError> errors);

}  // namespace teskal::core::race
