// Drives the HTTP/3 tunnel's receive path (the connect's wait for an address, then packet delivery) with
// what a hostile relay could send: request-stream chunks and QUIC datagrams in any order and size. Checks
// that every packet fits the caller's buffer, that the stream buffer stays bounded, and that the counters
// add up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/masque_h3/receive_path.hpp"

using namespace teskal::transport::masque_h3;

// Input records: a tag byte (bit 0: datagram or stream chunk; bits 1-5: the receive buffer size in units
// of 64; bits 6-7: extra length), a length byte (units of 8), then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReceivePath path(data && size ? data[0] & 0x41 : 0);  // quarter stream ID 0, 1, 64 or 65
  std::span<const std::uint8_t> rest(data, size);
  if (!rest.empty()) rest = rest.subspan(1);
  bool connected = false;
  std::size_t fed = 0, from_capsules = 0;
  std::vector<std::uint8_t> buf;
  while (rest.size() >= 2) {
    const std::uint8_t tag = rest[0];
    const std::size_t len = std::min<std::size_t>(rest[1] * 8 + (tag >> 6), rest.size() - 2);
    const auto bytes = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    buf.assign((tag >> 1 & 0x1f) * 64, 0);
    fed += len;
    if (tag & 1) {
      // The connect leaves datagrams queued; only the tunnel reads them.
      if (connected) {
        if (auto n = path.packet_from_datagram(bytes, buf); n && *n > buf.size()) std::abort();
      } else {
        fed -= len;
      }
      continue;
    }
    path.add_stream(bytes);
    if (!connected) {
      auto r = path.address_from_stream();
      if (!r) return 0;
      connected = *r;
      if (connected && path.addresses().empty()) std::abort();
      if (!connected) continue;
    }
    for (;;) {
      auto r = path.packet_from_stream(buf);
      if (!r) return 0;
      if (!*r) break;
      if (**r > buf.size()) std::abort();
      ++from_capsules;
    }
    // What stays buffered is less than one capsule at the limit.
    if (path.buffered() > 16 + teskal::transport::masque::kMaxCapsuleValue) std::abort();
  }
  if (path.rx_bytes() != fed || path.fallback_rx() != from_capsules || path.addresses().size() > 2) std::abort();
  return 0;
}
