// Hostile handshake datagrams sent to both sides while a handshake is under way: raw bytes, bytes shaped like
// each message with a valid MAC1 (anyone who knows a public key can make one), and genuine messages replayed
// or altered. None may crash, and the genuine handshake must still complete afterwards. Altered genuine
// messages keep their MAC1: re-stamping one would need the attacker on the path, who can drop packets anyway
// (the response's sender index, for one, is not covered by the handshake's encryption).

#include <cstring>

#include "transport/wireguard/fuzz/fuzz_pair.hpp"

using namespace teskal::transport::wireguard;
using namespace teskal::transport::wireguard::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzPair pair(2);  // a low limit so that cookie replies come into play
  std::array<std::uint8_t, kMaxControlSize> out{};
  auto a = pair.device->force_handshake(pair.now, out);
  std::vector<std::uint8_t> init(a.data.begin(), a.data.end()), scratch = init;
  a = FuzzPair::feed(*pair.relay, scratch, pair.device_addr, pair.now, out);
  if (a.kind != Action::Kind::ToNetwork) fail("setup");
  std::vector<std::uint8_t> resp(a.data.begin(), a.data.end());
  MacStamper to_relay(x25519_public(pair.relay_key)), to_device(x25519_public(pair.device_key));

  for (const auto& r : records(data, size)) {
    const bool for_relay = r.op & 1;
    std::vector<std::uint8_t> d;
    switch ((r.op >> 1) & 3) {
      case 0:
        d.assign(r.body.begin(), r.body.end());
        break;
      case 1:  // a genuine message with bytes flipped from the record's offset on
        d = for_relay ? init : resp;
        if (!r.body.empty()) {
          std::size_t at = r.body[0] % d.size();
          for (std::size_t i = 1; i < r.body.size() && at < d.size(); ++i, ++at) d[at] ^= r.body[i];
        }
        break;
      case 2: {  // the record's bytes shaped as the message the target expects next
        d.assign(for_relay ? kInitiationSize : kResponseSize, 0);
        std::memcpy(d.data(), r.body.data(), std::min(r.body.size(), d.size()));
        store_le32(d.data(), for_relay ? 1 : 2);
        if (!for_relay && r.op & 0x40) std::memcpy(d.data() + kRespReceiver, init.data() + kInitSender, 4);
        break;
      }
      case 3: {  // a cookie reply naming a live index
        d.assign(kCookieReplySize, 0);
        std::memcpy(d.data(), r.body.data(), std::min(r.body.size(), d.size()));
        store_le32(d.data(), 3);
        std::memcpy(d.data() + kCookieReceiver, (for_relay ? resp.data() : init.data()) + 4, 4);
        break;
      }
    }
    if ((r.op & 8) && ((r.op >> 1) & 3) != 1 && (d.size() == kInitiationSize || d.size() == kResponseSize))
      (for_relay ? to_relay : to_device).stamp(d, pair.now);
    if (r.op & 16) pair.now += std::chrono::milliseconds(r.op);
    FuzzPair::feed(for_relay ? *pair.relay : *pair.device, d, for_relay ? pair.device_addr : pair.relay_addr,
                   pair.now, out);
  }

  // A new second: the hostile messages no longer count as load.
  pair.now += std::chrono::seconds(2);
  scratch = resp;
  FuzzPair::feed(*pair.device, scratch, pair.relay_addr, pair.now, out);
  if (!pair.device->has_current_session()) fail("the genuine response did not complete the handshake");
  require_delivery(*pair.device, *pair.relay, pair.device_addr, pair.now, "device to relay");
  require_delivery(*pair.relay, *pair.device, pair.relay_addr, pair.now, "relay to device");
  return 0;
}
