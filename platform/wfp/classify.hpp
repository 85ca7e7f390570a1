#pragma once
// What the filtering platform decides for one connection, from the filters installed right now (committed, of
// every live session). Not a Windows call: tests use it to prove what a set of filters lets through.
//
// Arbitration as the platform does it: sublayers from the highest weight down; inside a sublayer the matching
// filter of the highest weight decides; across sublayers a block overrides a permit, and a decision whose filter
// cleared the action right (FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) cannot be overridden by a lower sublayer. Where
// filters of one sublayer tie on weight, a block is taken before a permit. No matching filter: permit.

#include <cstdint>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "platform/wfp/fwpm.hpp"

namespace teskal::platform::wfp {

enum class Direction : std::uint8_t {
  Outbound,  // ALE auth-connect layer of the remote address's family
  Inbound,   // ALE auth-receive-accept layer
};

struct Connection {
  Direction direction = Direction::Outbound;
  std::uint64_t local_interface = 0;  // LUID
  std::uint8_t protocol = 17;         // IP protocol number
  IpAddr remote;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  bool loopback = false;
  std::vector<std::uint8_t> app_id;  // as FwpmGetAppIdFromFileName0 gives it; empty: unknown
};

enum class Verdict : std::uint8_t { Permit, Block };

struct Decision {
  Verdict verdict = Verdict::Permit;
  std::uint64_t filter_id = 0;  // the filter whose action stood; 0 when no filter matched
};

// ERROR_INVALID_DATA when the engine's state cannot be read.
Result<Decision, DWORD> classify(const Connection& c);

}  // namespace teskal::platform::wfp
