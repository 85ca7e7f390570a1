#pragma once
// WireGuard datagrams to and from one UDP socket in batches: many per system call (sendmmsg, recvmmsg) and,
// where the kernel has it, UDP segmentation offload: a run of equal-sized datagrams leaves as one send with
// UDP_SEGMENT, and coalesced runs arrive as one read with UDP_GRO. On Windows the same shape is WSASendMsg
// with the UDP_SEND_MSG_SIZE option (USO) and WSARecvMsg with UDP_RECV_MAX_COALESCED_SIZE (URO), or the
// registered I/O (RIO) queues for many messages per call.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace teskal::transport::wireguard {

// Whether the socket takes segmented sends (UDP_SEGMENT).
bool segmentation_available(int fd);
// Asks the kernel to hand coalesced runs to reads on this socket (UDP_GRO); false when it cannot.
bool enable_coalesced_receive(int fd);

// Datagrams waiting for the socket, kept back to back in the order they were queued.
class SendBatch {
 public:
  // Enough queued that waiting for more would gain little: flush now.
  static constexpr std::size_t kFlushBytes = 96 * 1024;
  static constexpr std::size_t kFlushDatagrams = 128;

  explicit SendBatch(bool segmentation);

  // Room for one datagram of up to `max` bytes at the end, or an empty span when the batch is too full.
  std::span<std::uint8_t> room(std::size_t max);
  void commit(std::size_t len);
  bool has_room(std::size_t max) const { return used_ + max <= kCapacity; }
  bool empty() const { return head_ == lens_.size(); }
  bool should_flush() const { return used_ >= kFlushBytes || lens_.size() >= kFlushDatagrams; }
  std::size_t queued() const { return lens_.size() - head_; }
  bool segmentation() const { return segmentation_; }

  enum class Flush : std::uint8_t { Done, WouldBlock, Failed };
  // Sends what is queued to the socket's connected peer (or `to`). What the socket cannot take now stays
  // queued (WouldBlock). A datagram the path refuses as too big is dropped alone; a refusal left by an ICMP
  // port-unreachable is tried again a few times; any other refusal is Failed with its errno in `error`.
  // A kernel that refuses segmented sends turns segmentation off for good and gets single datagrams.
  Flush flush(int fd, int& error, const sockaddr* to = nullptr, socklen_t tolen = 0);

 private:
  void clear();

  static constexpr std::size_t kCapacity = kFlushBytes + 65536 + 64;  // past the flush mark, the largest datagram
  std::unique_ptr<std::uint8_t[]> buf_;  // not touched until datagrams are written
  std::vector<std::uint32_t> lens_;
  std::size_t used_ = 0;
  std::size_t head_ = 0;         // first datagram not yet sent
  std::size_t head_offset_ = 0;  // its offset in buf_
  bool segmentation_;
};

// Datagrams read together; next() hands them out one at a time, cutting coalesced runs into their
// datagrams. Each may be changed in place (decrypted) until the next read.
class ReceiveBatch {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotSize = 65536;  // a coalesced run is at most one IP packet's length

  ReceiveBatch();

  enum class Read : std::uint8_t { Some, Empty, Failed };
  // Reads what waits without blocking. A refusal left by an ICMP port-unreachable reads as Empty (the
  // relay may just be restarting), or as Failed when `refusal_fails`. Failed puts the errno in `error`.
  Read read(int fd, int& error, bool refusal_fails = false);
  // The next datagram of the last read, or nothing when all were handed out.
  std::optional<std::span<std::uint8_t>> next();
  // The source of the datagram next() gave last.
  const sockaddr_storage& source() const { return from_[current_]; }
  socklen_t source_len() const { return fromlen_[current_]; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;  // not touched until the kernel writes a slot
  std::array<std::uint32_t, kSlots> len_{};
  std::array<std::uint16_t, kSlots> segment_{};  // 0 = one datagram
  std::array<sockaddr_storage, kSlots> from_{};
  std::array<socklen_t, kSlots> fromlen_{};
  std::size_t count_ = 0;
  std::size_t slot_ = 0;     // the slot next() is in
  std::size_t offset_ = 0;   // within it
  std::size_t current_ = 0;  // the slot of the datagram handed out last
};

}  // namespace teskal::transport::wireguard
