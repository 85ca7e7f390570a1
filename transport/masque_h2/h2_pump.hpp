#pragma once
// Drives one nghttp2 session over a TLS stream: the task that owns the connection reads whatever has
// arrived, lets its owner act on requests from other tasks, writes what the session wants to send, and
// waits for the socket or for a wake-up. Shared by the client transport and the test relay.

#include <nghttp2/nghttp2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/rt/asio.hpp"
#include "common/rt/wait_list.hpp"
#include "transport/tls/stream.hpp"

namespace teskal::transport::masque_h2 {

// A flag other tasks raise to wake the connection task.
class Wakeup {
 public:
  Wakeup() : st_(std::make_shared<State>()) {}
  void raise();
  rt::awaitable<void> wait();
  // Clears the flag.
  void take();

 private:
  struct State {
    std::mutex mu;
    bool raised = false;
    rt::detail::WaitList waiters;
  };
  std::shared_ptr<State> st_;
};

struct NgSessionDeleter {
  void operator()(nghttp2_session* s) const noexcept { nghttp2_session_del(s); }
};
using NgSession = std::unique_ptr<nghttp2_session, NgSessionDeleter>;

// Runs until the connection ends and gives the reason. `each_turn` runs on every pass, before the session
// is asked for output: the place to submit, resume and consume on behalf of other tasks.
rt::awaitable<std::string> pump_h2(nghttp2_session* session, tls::TlsStream& tls, Wakeup& wakeup,
                                   const std::function<void()>& each_turn);

}  // namespace teskal::transport::masque_h2
