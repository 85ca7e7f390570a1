#pragma once
// UDP datagrams sent and read in batches (sendmmsg, recvmmsg): one system call for many QUIC packets.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace teskal::transport::masque_h3 {

// The largest UDP payload we send or take; QUIC packets are at most this big on every path we use.
inline constexpr std::size_t kUdpSlot = 1500;

// Packets to one address, written into slots and sent together. What the socket refuses for now stays for
// the next flush; any other refusal (an ICMP error reported on the socket, no route right now, a probe
// above the path MTU) loses that packet only, which QUIC's loss recovery handles.
class TxBatch {
 public:
  static constexpr std::size_t kSlots = 64;

  std::span<std::uint8_t> slot() { return {buf_.data() + count_ * kUdpSlot, kUdpSlot}; }
  void commit(std::size_t len, const sockaddr* to, socklen_t tolen);
  bool full() const { return count_ == kSlots; }
  bool empty() const { return head_ == count_; }
  // False when the socket would block; the rest stays pending.
  bool flush(int fd);
  void clear() { head_ = count_ = 0; }

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kSlots * kUdpSlot);
  std::array<std::size_t, kSlots> len_{};
  std::array<sockaddr_storage, kSlots> to_{};
  std::array<socklen_t, kSlots> tolen_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Datagrams read together. Ones longer than a slot are dropped.
class RxBatch {
 public:
  static constexpr std::size_t kSlots = 32;

  // Reads what is waiting, up to kSlots; 0 when nothing is (or the socket reports an error, which an
  // unconnected socket only does for ICMP messages we ignore).
  std::size_t read(int fd);
  std::span<const std::uint8_t> data(std::size_t i) const { return {buf_.data() + i * kUdpSlot, len_[i]}; }
  const sockaddr_storage& from(std::size_t i) const { return from_[i]; }
  socklen_t fromlen(std::size_t i) const { return fromlen_[i]; }

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kSlots * kUdpSlot);
  std::array<std::size_t, kSlots> len_{};
  std::array<sockaddr_storage, kSlots> from_{};
  std::array<socklen_t, kSlots> fromlen_{};
};

}  // namespace teskal::transport::masque_h3
