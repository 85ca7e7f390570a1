#include "core/race.hpp"

#include <algorithm>

namespace teskal::core::race {

bool is_usable(const Endpoint& endpoint, std::span<const TransportKind> available, bool has_wg_interface) {
  if (std::find(available.begin(), available.end(), endpoint.transport) == available.end()) return false;
  bool wg_kind = endpoint.transport == TransportKind::Wg || endpoint.transport == TransportKind::WgObfs;
  return !wg_kind || has_wg_interface;
}

std::vector<Endpoint> usable_endpoints(const Relay& relay, std::span<const TransportKind> available,
                                       bool has_wg_interface) {
  std::vector<Endpoint> out;
  for (const auto& e : relay.endpoints)
    if (is_usable(e, available, has_wg_interface)) out.push_back(e);
  return out;
}

std::vector<Pick> pick_endpoints(std::span<const Endpoint> usable) {
  std::vector<Pick> out;
  for (auto kind : kCandidateKinds) {
    for (std::size_t i = 0; i < usable.size(); ++i) {
      if (usable[i].transport == kind) {
        out.push_back({kind, i});
        break;
      }
    }
  }
  return out;
}

std::chrono::milliseconds start_delay(std::size_t position) {
  return kStartDelays[std::min(position, kStartDelays.size() - 1)];
}

bool uses_token(TransportKind kind) { return kind == TransportKind::MasqueH3 || kind == TransportKind::MasqueH2; }

std::string_view exhausted_code(std::span<const TransportError> errors) {
  bool all_auth = std::all_of(errors.begin(), errors.end(),
                              [](const TransportError& e) { return e.kind == TransportError::Kind::AuthRejected; });
  return all_auth ? kAuthRejected : kAllTransportsFailed;
}

}  // namespace teskal::core::race
