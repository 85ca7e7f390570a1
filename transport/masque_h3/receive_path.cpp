#include "transport/masque_h3/receive_path.hpp"

#include <algorithm>
#include <cstring>

namespace teskal::transport::masque_h3 {

using core::TransportError;
using Event = masque::CapsuleStream::Event;

void ReceivePath::add_stream(std::span<const std::uint8_t> bytes) {
  in_.append(bytes);
  rx_bytes_ += bytes.size();
}

Result<std::optional<std::size_t>, TransportError> ReceivePath::packet_from_stream(std::span<std::uint8_t> buf) {
  for (;;) {
    auto ev = in_.receive(buf);
    if (!ev) return err(TransportError::io(ev.error().display()));
    if (!*ev) return std::optional<std::size_t>{};
    if ((*ev)->kind == Event::Kind::Packet) {
      ++fallback_rx_;
      return std::optional<std::size_t>((*ev)->length);
    }
    if ((*ev)->kind == Event::Kind::Addresses) set_addresses(std::move((*ev)->addresses));
  }
}

Result<bool, TransportError> ReceivePath::address_from_stream() {
  for (;;) {
    auto ev = in_.receive({});
    if (!ev) return err(TransportError::io(ev.error().display()));
    if (!*ev) return false;
    if ((*ev)->kind != Event::Kind::Addresses) continue;
    set_addresses(std::move((*ev)->addresses));
    if (!addresses().empty()) return true;
  }
}

std::optional<std::size_t> ReceivePath::packet_from_datagram(std::span<const std::uint8_t> datagram,
                                                             std::span<std::uint8_t> buf) {
  rx_bytes_ += datagram.size();
  auto d = masque::parse_h3_datagram(datagram);
  if (!d || d->quarter_stream_id != qsid_ || d->context_id != 0) return std::nullopt;
  const std::size_t n = std::min(d->data.size(), buf.size());
  if (n) std::memcpy(buf.data(), d->data.data(), n);
  return n;
}

}  // namespace teskal::transport::masque_h3
