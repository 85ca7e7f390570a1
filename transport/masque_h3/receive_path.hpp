#pragma once
// What the HTTP/3 tunnel makes of what it receives: request-stream bytes decoded as capsules, and HTTP
// datagrams. Pure: no I/O and no waiting; the tunnel feeds it and keeps it under its own rules for
// concurrency.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "core/transport_error.hpp"
#include "transport/masque/capsule.hpp"

namespace teskal::transport::masque_h3 {

class ReceivePath {
 public:
  explicit ReceivePath(std::uint64_t quarter_stream_id)
      : qsid_(quarter_stream_id), in_(2 * (masque::kMaxCapsuleValue + 16)) {}

  // Request-stream bytes as they were read.
  void add_stream(std::span<const std::uint8_t> bytes);

  // Handles the buffered capsules as an established tunnel does until one delivers a packet into `buf`
  // (its length is returned) or no whole capsule is left (nothing). A malformed capsule is Io with the
  // capsule error's text; the stream is then unusable.
  Result<std::optional<std::size_t>, core::TransportError> packet_from_stream(std::span<std::uint8_t> buf);

  // Like packet_from_stream while the connect waits for its address: packets are dropped, and it stops
  // with true as soon as an address assignment leaves the tunnel an address.
  Result<bool, core::TransportError> address_from_stream();

  // One QUIC datagram: its packet, cut to `buf`, when it is for this request stream with context ID 0.
  std::optional<std::size_t> packet_from_datagram(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buf);

  std::vector<IpNetwork> addresses() const {
    std::lock_guard lock(addr_mu_);
    return addresses_;
  }
  std::uint64_t rx_bytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t fallback_rx() const { return fallback_rx_.load(std::memory_order_relaxed); }
  std::size_t buffered() const { return in_.size(); }

 private:
  void set_addresses(std::vector<IpNetwork> a) {
    std::lock_guard lock(addr_mu_);
    addresses_ = std::move(a);
  }

  std::uint64_t qsid_;
  masque::CapsuleStream in_;
  mutable std::mutex addr_mu_;
  std::vector<IpNetwork> addresses_;
  std::atomic<std::uint64_t> rx_bytes_{0};
  std::atomic<std::uint64_t> fallback_rx_{0};
};

}  // namespace teskal::transport::masque_h3
