#include "transport/masque_h2/h2_pump.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <vector>

#include "common/rt/task.hpp"

namespace teskal::transport::masque_h2 {

void Wakeup::raise() {
  std::shared_ptr<rt::detail::WaitNode> waiter;
  {
    std::lock_guard lock(st_->mu);
    if (st_->raised) return;
    st_->raised = true;
    waiter = st_->waiters.take_one();
  }
  rt::detail::wake(std::move(waiter));
}

void Wakeup::take() {
  std::lock_guard lock(st_->mu);
  st_->raised = false;
}

rt::awaitable<void> Wakeup::wait() {
  auto st = st_;
  co_await rt::detail::wait_on(st, st->mu, st->waiters, [&] { return st->raised; });
}

namespace {

// Output is produced only while less than this waits for the socket, so a slow peer holds data back in
// the session (and so in its flow control) instead of here.
constexpr std::size_t kMaxUnwritten = 256 * 1024;
constexpr int kReadsPerTurn = 64;
// A pump that always has more to do suspends at once when its task is to be aborted (the abort waits on its
// strand behind it), and otherwise only after this many turns in a row, for whatever else may wait there (a
// timer of an enclosing operation): each suspension is a trip through the runtime's queue, and on a runtime of
// several threads often a move to another of them.
constexpr unsigned kBusyTurnsPerYield = 16;

}  // namespace

rt::awaitable<std::string> pump_h2(nghttp2_session* session, tls::TlsStream& tls, Wakeup& wakeup,
                                   const std::function<void()>& each_turn) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> rbuf(16384);
  std::vector<std::uint8_t> wbuf;
  wbuf.reserve(kMaxUnwritten + 32 * 1024);
  std::size_t whead = 0;
  const rt::TaskHandle self = co_await rt::this_task();
  unsigned busy_turns = 0;
  for (;;) {
    // Reading stops after a while so that output gets its turn; then there may be more to read at once.
    bool more_to_read = true;
    for (int i = 0; i < kReadsPerTurn; ++i) {
      // A turn of small frames takes long: one asked to stop ends after the record at hand.
      if (self.abort_requested()) break;
      auto io = tls.try_read(rbuf);
      if (io.status == tls::TlsStream::Status::WouldBlock) {
        more_to_read = false;
        break;
      }
      if (io.status == tls::TlsStream::Status::Closed) co_return "connection closed by peer";
      if (io.status == tls::TlsStream::Status::Failed) co_return "tls: " + tls.last_error();
      const auto rv = nghttp2_session_mem_recv(session, rbuf.data(), io.n);
      if (rv < 0) co_return std::string("http/2: ") + nghttp2_strerror(static_cast<int>(rv));
    }
    wakeup.take();
    each_turn();
    bool more_to_send = true;
    while (wbuf.size() - whead < kMaxUnwritten) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session, &data);
      if (n < 0) co_return std::string("http/2: ") + nghttp2_strerror(static_cast<int>(n));
      if (n == 0) {
        more_to_send = false;
        break;
      }
      wbuf.insert(wbuf.end(), data, data + n);
    }
    while (whead < wbuf.size()) {
      // After WouldBlock GnuTLS holds the record it made and finishes it first on the next call.
      auto io = tls.try_write({wbuf.data() + whead, wbuf.size() - whead});
      if (io.status == tls::TlsStream::Status::WouldBlock) break;
      if (io.status != tls::TlsStream::Status::Ok) co_return "tls: " + tls.last_error();
      whead += io.n;
    }
    if (whead == wbuf.size()) {
      wbuf.clear();
      whead = 0;
    }
    if (wbuf.empty() && !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
      co_return "connection finished";
    // Output held back by the bound above goes out as soon as the socket took the rest. A peer that never stops
    // sending must not keep an abort out.
    if (more_to_read || tls.read_pending() || (more_to_send && wbuf.empty())) {
      if (self.abort_requested() || ++busy_turns % kBusyTurnsPerYield == 0)
        co_await asio::post(co_await rt::this_executor, rt::use_awaitable);
      continue;
    }
    busy_turns = 0;
    try {
      if (!wbuf.empty()) {
        co_await (tls.wait_readable() || tls.wait_writable() || wakeup.wait());
      } else {
        co_await (tls.wait_readable() || wakeup.wait());
      }
    } catch (const asio::multiple_exceptions& e) {
      // Every wait was cancelled (the task is being aborted): pass on the first as it is.
      std::rethrow_exception(e.first_exception());
    }
  }
}

}  // namespace teskal::transport::masque_h2
