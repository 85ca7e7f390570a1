#include "transport/wireguard/datagram_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace teskal::transport::wireguard {
namespace {

constexpr std::size_t kMessagesPerCall = 64;
// The kernel's limits for one segmented send: segments per send, and one IP packet's worth of payload.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxRunBytes = 65000;

// Errors with which a kernel or a device refuses segmented sends (no offload and no fallback).
bool refuses_segmentation(int e) { return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT; }

}  // namespace

bool segmentation_available(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

bool enable_coalesced_receive(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

SendBatch::SendBatch(bool segmentation) : buf_(new std::uint8_t[kCapacity]), segmentation_(segmentation) {
  lens_.reserve(kFlushDatagrams + 1);
}

std::span<std::uint8_t> SendBatch::room(std::size_t max) {
  if (!has_room(max)) return {};
  return {buf_.get() + used_, max};
}

void SendBatch::commit(std::size_t len) {
  lens_.push_back(static_cast<std::uint32_t>(len));
  used_ += len;
}

void SendBatch::clear() {
  lens_.clear();
  used_ = head_ = head_offset_ = 0;
}

SendBatch::Flush SendBatch::flush(int fd, int& error, const sockaddr* to, socklen_t tolen) {
  using Control = std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>;
  int refusals = 0;
  while (head_ < lens_.size()) {
    std::array<mmsghdr, kMessagesPerCall> msgs{};
    std::array<iovec, kMessagesPerCall> iov{};
    alignas(cmsghdr) std::array<Control, kMessagesPerCall> control{};
    std::array<std::size_t, kMessagesPerCall> datagrams{};
    std::size_t m = 0;
    for (std::size_t i = head_, offset = head_offset_; m < kMessagesPerCall && i < lens_.size(); ++m) {
      // A run of equal sizes, of which only the last may be shorter, leaves as one segmented send.
      const std::size_t segment = lens_[i];
      std::size_t n = 1, bytes = segment;
      if (segmentation_) {
        while (i + n < lens_.size() && n < kMaxSegments && lens_[i + n] <= segment &&
               bytes + lens_[i + n] <= kMaxRunBytes) {
          const bool shorter = lens_[i + n] < segment;
          bytes += lens_[i + n++];
          if (shorter) break;
        }
      }
      iov[m] = {buf_.get() + offset, bytes};
      auto& h = msgs[m].msg_hdr;
      h.msg_iov = &iov[m];
      h.msg_iovlen = 1;
      if (to) {
        h.msg_name = const_cast<sockaddr*>(to);
        h.msg_namelen = tolen;
      }
      if (n > 1) {
        h.msg_control = control[m].data();
        h.msg_controllen = control[m].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      datagrams[m] = n;
      offset += bytes;
      i += n;
    }
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
    if (sent > 0) {
      for (int k = 0; k < sent; ++k) {
        head_ += datagrams[k];
        head_offset_ += iov[k].iov_len;
      }
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return Flush::WouldBlock;
    // An ICMP port-unreachable for an earlier datagram fails one send without sending: the relay may just
    // be restarting.
    if (e == ECONNREFUSED && ++refusals <= 3) continue;
    if (datagrams[0] > 1 && refuses_segmentation(e)) {
      segmentation_ = false;
      continue;
    }
    if (e == EMSGSIZE) {
      head_ += datagrams[0];
      head_offset_ += iov[0].iov_len;
      continue;
    }
    error = e;
    return Flush::Failed;
  }
  clear();
  return Flush::Done;
}

ReceiveBatch::ReceiveBatch() : buf_(new std::uint8_t[kSlots * kSlotSize]) {}

ReceiveBatch::Read ReceiveBatch::read(int fd, int& error, bool refusal_fails) {
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  alignas(cmsghdr) std::array<Control, kSlots> control{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    iov[i] = {buf_.get() + i * kSlotSize, kSlotSize};
    auto& h = msgs[i].msg_hdr;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_name = &from_[i];
    h.msg_namelen = sizeof from_[i];
    h.msg_control = control[i].data();
    h.msg_controllen = control[i].size();
  }
  count_ = slot_ = offset_ = 0;
  int n;
  for (;;) {
    n = ::recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (n > 0) break;
    if (n == 0) return Read::Empty;
    if (errno == EINTR || (errno == ECONNREFUSED && !refusal_fails)) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::Empty;
    error = errno;
    return Read::Failed;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    auto& h = msgs[i].msg_hdr;
    len_[i] = (h.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;  // cannot happen with slots this big
    fromlen_[i] = h.msg_namelen;
    segment_[i] = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        segment_[i] = static_cast<std::uint16_t>(std::clamp(size, 0, 65535));
      }
    }
  }
  count_ = static_cast<std::size_t>(n);
  return Read::Some;
}

std::optional<std::span<std::uint8_t>> ReceiveBatch::next() {
  while (slot_ < count_) {
    const std::size_t len = len_[slot_];
    if (offset_ < len) {
      const std::size_t rest = len - offset_;
      const std::size_t take = segment_[slot_] ? std::min<std::size_t>(segment_[slot_], rest) : rest;
      std::span<std::uint8_t> d(buf_.get() + slot_ * kSlotSize + offset_, take);
      offset_ += take;
      current_ = slot_;
      return d;
    }
    ++slot_;
    offset_ = 0;
  }
  return std::nullopt;
}

}  // namespace teskal::transport::wireguard
