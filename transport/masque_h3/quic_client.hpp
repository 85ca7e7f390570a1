#pragma once
// The QUIC connection behind one HTTP/3 tunnel. ngtcp2 and nghttp3 are not thread-safe, so one task owns
// them; the connect, the tunnel and the migrator reach it only through `Shared`, under its mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "common/rt/task.hpp"
#include "common/rt/wait_list.hpp"
#include "core/transport_error.hpp"
#include "transport/masque/connect_ip_request.hpp"
#include "transport/masque_h3/h3_control.hpp"
#include "transport/tls/settings.hpp"
#include "transport/transport.hpp"

namespace teskal::transport::masque_h3 {

using Buffer = std::vector<std::uint8_t>;

// The log target of this transport's events.
inline constexpr std::string_view kLog = "teskal_transport::masque_h3";

// QUIC datagrams waiting in either direction; when more arrive, the oldest go.
inline constexpr std::size_t kDatagramQueue = 1024;
// The largest response header section we accept (and announce as SETTINGS_MAX_FIELD_SECTION_SIZE).
inline constexpr std::size_t kMaxResponseHeaderSection = 16384;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A UDP socket bound to the unspecified address of the remote address's family, port 0, non-blocking, with
// 4 MiB buffers where the system allows them; `hook` sees it before first use. Io on failure.
Result<UniqueFd, TransportError> udp_socket(const SocketAddr& remote, const SocketHook* hook);

struct Shared {
  std::mutex mu;
  rt::detail::WaitList task_waiters;  // the connection task
  rt::detail::WaitList user_waiters;  // the connect, the tunnel's send and recv
  bool task_wake = false;

  // Written by the connection task.
  bool handshake_done = false;
  bool alpn_h3 = false;
  bool h3_ready = false;  // our control and QPACK streams are open
  std::optional<PeerSettings> settings;
  bool closed = false;
  std::int64_t stream_id = -1;
  std::optional<unsigned> status;
  bool response_bad = false;  // malformed or over kMaxResponseHeaderSection
  bool stream_ended = false;  // the request stream ended, was reset or refused our data
  Buffer stream_in;           // request-stream data not yet taken by the tunnel
  std::deque<Buffer> dgram_in;
  std::size_t max_datagram = 0;  // 0: no HTTP datagrams
  std::optional<SocketAddr> remote;
  std::uint64_t validated_paths = 0;
  std::uint64_t stream_out_taken = 0;  // bytes of stream_out that nghttp3 has taken
  std::uint64_t rebinds_done = 0;
  std::optional<TransportError> rebind_error;

  // Written by the others.
  std::optional<masque::ConnectIpRequest> request;
  Buffer stream_out;
  std::uint64_t stream_out_total = 0;
  std::deque<Buffer> dgram_out;
  std::size_t stream_in_consumed = 0;  // taken since the task last gave the relay credit for it
  std::optional<UniqueFd> rebind_fd;
  std::uint64_t rebinds_asked = 0;

  std::vector<Buffer> spare;  // datagram buffers for reuse

  // Lock held. Buffers keep their capacity, so a steady flow of packets allocates nothing.
  Buffer take_spare() {
    if (spare.empty()) return {};
    Buffer b = std::move(spare.back());
    spare.pop_back();
    b.clear();
    return b;
  }
  void recycle(Buffer&& b) {
    if (spare.size() < 256 && b.capacity() <= 65536) spare.push_back(std::move(b));
  }
  // Lock held: queues with the oldest dropped beyond kDatagramQueue.
  void push_datagram(std::deque<Buffer>& q, Buffer&& b) {
    if (q.size() >= kDatagramQueue) {
      recycle(std::move(q.front()));
      q.pop_front();
    }
    q.push_back(std::move(b));
  }
  // Lock held: marks work for the task; the returned waiter is woken after unlocking.
  std::shared_ptr<rt::detail::WaitNode> poke_task() {
    if (task_wake) return nullptr;
    task_wake = true;
    return task_waiters.take_one();
  }
  void wake_task() {
    std::shared_ptr<rt::detail::WaitNode> w;
    {
      std::lock_guard lock(mu);
      w = poke_task();
    }
    rt::detail::wake(std::move(w));
  }
};

// Waits until `ready` holds (checked under the lock) or the caller is cancelled.
template <class Ready>
rt::awaitable<void> wait_user(const std::shared_ptr<Shared>& sh, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(sh->mu);
      if (ready()) co_return;
    }
    co_await rt::detail::wait_on(sh, sh->mu, sh->user_waiters, ready);
  }
}

struct ConnectionSetup {
  UniqueFd socket;
  SocketAddr remote;
  tls::Session tls;
};

// Creates the QUIC client connection and the task that owns it. Unsupported when ngtcp2 refuses to start
// it. The task ends when the connection has closed; aborting it closes the connection with application
// error 0. Either way `Shared::closed` is set at its end.
Result<rt::TaskHandle, TransportError> start_connection(const rt::Executor& ex, std::shared_ptr<Shared> sh,
                                                        ConnectionSetup setup);

}  // namespace teskal::transport::masque_h3
