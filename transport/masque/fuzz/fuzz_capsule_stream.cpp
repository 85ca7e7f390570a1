// Feeds arbitrary bytes to the capsule stream decoder in chunks of varying size, the way a hostile relay
// could hand them over, and checks that every decoded capsule survives a re-encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/masque/capsule.hpp"

using namespace teskal::transport::masque;

namespace {

void check_round_trip(const Capsule& c) {
  std::vector<std::uint8_t> wire;
  encode_capsule(c, wire);
  auto again = decode_capsule(wire);
  if (!again || !*again || !(**again == c) || !wire.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunk size and the size of the packet buffer.
  const std::size_t chunk = 1 + (data[0] & 0x3f) * 97;
  std::vector<std::uint8_t> packet((data[0] >> 6) * 700);
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  CapsuleStream owned, tunnel;
  bool owned_dead = false, tunnel_dead = false;
  for (std::size_t at = 0; at < input.size() && !(owned_dead && tunnel_dead); at += chunk) {
    const auto part = input.subspan(at, std::min(chunk, input.size() - at));
    if (!owned_dead) {
      owned.append(part);
      for (;;) {
        auto r = owned.next();
        if (!r) {
          owned_dead = true;
          break;
        }
        if (!*r) break;
        check_round_trip(**r);
      }
    }
    if (!tunnel_dead) {
      auto room = tunnel.prepare(part.size());
      std::copy(part.begin(), part.end(), room.begin());
      tunnel.commit(part.size());
      for (;;) {
        auto r = tunnel.receive(packet);
        if (!r) {
          tunnel_dead = true;
          break;
        }
        if (!*r) break;
        if ((*r)->length > packet.size() || (*r)->addresses.size() > 2) std::abort();
      }
    }
    // Pending bytes never exceed one capsule at the limit plus one chunk.
    if (owned.size() > kMaxCapsuleValue + 16 + chunk || tunnel.size() > kMaxCapsuleValue + 16 + chunk) std::abort();
  }
  if (owned_dead != tunnel_dead) std::abort();
  return 0;
}
