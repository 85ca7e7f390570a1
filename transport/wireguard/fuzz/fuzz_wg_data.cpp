// Hostile transport-data datagrams (raw, genuine ones altered or replayed, and genuine ones carrying arbitrary
// inner packets) against an established session. None may crash, and the session must keep carrying
// packets both ways.

#include <deque>

#include "transport/wireguard/fuzz/fuzz_pair.hpp"

using namespace teskal::transport::wireguard;
using namespace teskal::transport::wireguard::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzPair* pair = [] {
    auto* p = new FuzzPair();
    std::array<std::uint8_t, kMaxControlSize> out{};
    auto a = p->device->force_handshake(p->now, out);
    std::vector<std::uint8_t> d(a.data.begin(), a.data.end());
    a = FuzzPair::feed(*p->relay, d, p->device_addr, p->now, out);
    d.assign(a.data.begin(), a.data.end());
    a = FuzzPair::feed(*p->device, d, p->relay_addr, p->now, out);
    d.assign(a.data.begin(), a.data.end());
    FuzzPair::feed(*p->relay, d, p->device_addr, p->now, out);
    if (!p->device->has_current_session() || !p->relay->has_current_session()) fail("setup");
    return p;
  }();
  std::array<std::uint8_t, kMaxControlSize> ctl{};
  std::vector<std::uint8_t> sealed(data_message_size(65535));
  std::deque<std::vector<std::uint8_t>> seen;  // genuine datagrams already delivered, for replays

  for (const auto& r : records(data, size)) {
    const bool to_relay = r.op & 1;
    Session& from = to_relay ? *pair->device : *pair->relay;
    Session& to = to_relay ? *pair->relay : *pair->device;
    const auto& from_addr = to_relay ? pair->device_addr : pair->relay_addr;
    std::vector<std::uint8_t> d;
    switch ((r.op >> 1) & 3) {
      case 0:
        d.assign(r.body.begin(), r.body.end());
        if ((r.op & 8) && d.size() >= 4) store_le32(d.data(), 4);
        break;
      case 1:    // a genuine datagram carrying the record as its packet, maybe altered
      case 2: {
        auto a = from.encapsulate(r.body, pair->now, sealed);
        if (a.kind != Action::Kind::ToNetwork) fail("encapsulate");
        d.assign(a.data.begin(), a.data.end());
        if (((r.op >> 1) & 3) == 1 && !r.body.empty()) d[r.body[0] % d.size()] ^= static_cast<std::uint8_t>(r.op | 1);
        break;
      }
      case 3:
        if (seen.empty()) continue;
        d = seen[r.op % seen.size()];
        break;
    }
    auto copy = d;
    auto a = FuzzPair::feed(to, d, from_addr, pair->now, ctl);
    if (a.kind == Action::Kind::ToTunnel) {
      seen.push_back(std::move(copy));
      if (seen.size() > 8) seen.pop_front();
    }
  }
  require_delivery(*pair->device, *pair->relay, pair->device_addr, pair->now, "device to relay");
  require_delivery(*pair->relay, *pair->device, pair->relay_addr, pair->now, "relay to device");
  return 0;
}
