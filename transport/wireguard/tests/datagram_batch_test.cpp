/*
 * Sends numbered datagrams through SendBatch over a connected loopback UDP pair and reads them
 * back through ReceiveBatch, checking that each one arrives whole, in order and with its own
 * contents. Each test fills a batch with room and commit, flushes it once, then drains the
 * receiver with poll. The cases cover plain and segmented sends, plain and coalesced receives, an
 * oversized datagram among normal ones, a socket that cannot send, and the thresholds at which the
 * batch asks to be flushed.
 */
#include "transport/wireguard/datagram_batch.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teskal::transport::wireguard {
namespace {

// Two loopback UDP sockets, the sender connected to the receiver.
struct SocketPair {
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  SocketPair() {
    // 4 << 20 is 4 MiB, so a whole burst can wait unread; the setsockopt result is ignored, so
    // where the kernel refuses it the default buffer size stays.
    const int size = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind leaves the port to the kernel; getsockname writes the chosen port back into a, so
    // tx connects to the real address.
    EXPECT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~SocketPair() {
    ::close(tx);
    ::close(rx);
  }
};

// Datagram i is `sizes[i]` bytes of the value i, so order, bounds and contents all show.
void queue(SendBatch& batch, const std::vector<std::size_t>& sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Every datagram is one room of exactly sizes[i] bytes followed by a commit of the same count.
    auto room = batch.room(sizes[i]);
    ASSERT_EQ(room.size(), sizes[i]);
    std::fill(room.begin(), room.end(), static_cast<std::uint8_t>(i));
    batch.commit(sizes[i]);
  }
}

std::vector<std::string> expected(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  // Mirrors queue: sizes {3, 2} give "\0\0\0" and "\1\1".
  for (std::size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], static_cast<char>(i));
  return out;
}

// Everything that arrives within a short while, one datagram at a time, through ReceiveBatch.
std::vector<std::string> receive_all(int fd, std::size_t want) {
  ReceiveBatch batch;
  std::vector<std::string> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // A second with nothing readable ends the loop, so a lost datagram shows up as a shorter
    // result instead of a hang.
    if (::poll(&p, 1, 1000) <= 0) break;
    int e = 0;
    // Any read result other than Some goes back to poll; otherwise next is drained until it yields
    // nothing.
    if (batch.read(fd, e) != ReceiveBatch::Read::Some) continue;
    while (auto d = batch.next()) got.emplace_back(reinterpret_cast<const char*>(d->data()), d->size());
  }
  return got;
}

TEST(DatagramBatch, EveryDatagramArrivesWholeAndInOrder) {
  // Runs of one size (data messages of full packets), a shorter one closing a run, small ones between
  // (acknowledgements, a handshake), and a run longer than one segmented send may carry.
  std::vector<std::size_t> sizes = {1312, 1312, 1312, 96, 1312, 1312, 1000, 148, 148, 2000, 1312};
  // Together with the 11 above and the trailing 32-byte one, this makes 82 datagrams.
  for (int i = 0; i < 70; ++i) sizes.push_back(1312);
  sizes.push_back(32);
  for (const bool segmentation : {false, true}) {
    for (const bool coalesce : {false, true}) {
      SCOPED_TRACE("segmentation " + std::to_string(segmentation) + ", coalesced receive " + std::to_string(coalesce));
      SocketPair s;
      // GTEST_SKIP returns from the whole test, but the outer loop runs segmentation false first,
      // so both unsegmented cases have already run.
      if (segmentation && !segmentation_available(s.tx)) GTEST_SKIP() << "no UDP segmentation offload here";
      if (coalesce) {
        ASSERT_TRUE(enable_coalesced_receive(s.rx));
      }
      SendBatch batch(segmentation);
      queue(batch, sizes);
      EXPECT_EQ(batch.queued(), sizes.size());
      int e = 0;
      // A single flush must send all 82 datagrams; e holds the error number printed when it does
      // not.
      ASSERT_EQ(batch.flush(s.tx, e), SendBatch::Flush::Done) << e;
      EXPECT_TRUE(batch.empty());
      EXPECT_EQ(receive_all(s.rx, sizes.size()), expected(sizes));
    }
  }
}

TEST(DatagramBatch, ADatagramTooBigForUdpIsDroppedAlone) {
  SocketPair s;
  SendBatch batch(segmentation_available(s.tx));
  // 65600 bytes exceeds the largest IPv4 UDP payload of 65507, so only that datagram is lost,
  // while 0 and 2 arrive and the flush still reports Done.
  queue(batch, {100, 65600, 100});
  int e = 0;
  ASSERT_EQ(batch.flush(s.tx, e), SendBatch::Flush::Done);
  EXPECT_EQ(receive_all(s.rx, 2), (std::vector<std::string>{std::string(100, '\0'), std::string(100, '\2')}));
}

TEST(DatagramBatch, ASocketThatCannotSendFailsWithItsError) {
  // Because this socket is never connected, a send has no destination and fails with EDESTADDRREQ;
  // the batch keeps its datagram.
  const int unconnected = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  SendBatch batch(false);
  queue(batch, {100});
  int e = 0;
  EXPECT_EQ(batch.flush(unconnected, e), SendBatch::Flush::Failed);
  EXPECT_EQ(e, EDESTADDRREQ);
  EXPECT_FALSE(batch.empty()) << "nothing was sent";
  ::close(unconnected);
}

TEST(DatagramBatch, UntilItAsksForAFlushThereIsRoomForTheLargestDatagram) {
  for (const std::size_t size : {std::size_t{32}, std::size_t{1312}, std::size_t{9000}}) {
    SendBatch batch(false);
    std::size_t n = 0;
    while (!batch.should_flush()) {
      // A 65599-byte room must still be available before every commit for as long as should_flush
      // is false.
      ASSERT_EQ(batch.room(65599).size(), 65599u) << size << " x " << n;
      ASSERT_FALSE(batch.room(size).empty());
      batch.commit(size);
      ++n;
    }
    // (kFlushBytes + size - 1) / size is kFlushBytes / size rounded up, so the flush request comes
    // at whichever limit is reached first: the datagram count or the byte total, including the
    // datagram that crosses it.
    EXPECT_EQ(n, std::min(SendBatch::kFlushDatagrams, (SendBatch::kFlushBytes + size - 1) / size)) << size;
    while (batch.has_room(size)) batch.commit(size);
    EXPECT_TRUE(batch.room(size).empty());
  }
}

}  // namespace
}  // namespace teskal::transport::wireguard
