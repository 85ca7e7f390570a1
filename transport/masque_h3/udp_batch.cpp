#include "transport/masque_h3/udp_batch.hpp"

#include <cerrno>
#include <cstring>

namespace teskal::transport::masque_h3 {

void TxBatch::commit(std::size_t len, const sockaddr* to, socklen_t tolen) {
  len_[count_] = len;
  std::memcpy(&to_[count_], to, tolen);
  tolen_[count_] = tolen;
  ++count_;
}

bool TxBatch::flush(int fd) {
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  for (std::size_t i = head_; i < count_; ++i) {
    iov[i] = {buf_.data() + i * kUdpSlot, len_[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &to_[i];
    msgs[i].msg_hdr.msg_namelen = tolen_[i];
  }
  while (head_ < count_) {
    const int n = ::sendmmsg(fd, msgs.data() + head_, static_cast<unsigned>(count_ - head_), MSG_DONTWAIT);
    if (n > 0) {
      head_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ++head_;  // this one packet is lost
  }
  clear();
  return true;
}

std::size_t RxBatch::read(int fd) {
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    iov[i] = {buf_.data() + i * kUdpSlot, kUdpSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from_[i];
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    if (kept != i) {
      std::memmove(buf_.data() + kept * kUdpSlot, buf_.data() + i * kUdpSlot, msgs[i].msg_len);
      from_[kept] = from_[i];
    }
    len_[kept] = msgs[i].msg_len;
    fromlen_[kept] = msgs[i].msg_hdr.msg_namelen;
    ++kept;
  }
  return kept;
}

}  // namespace teskal::transport::masque_h3
