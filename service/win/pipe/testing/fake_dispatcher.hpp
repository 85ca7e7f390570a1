#pragma once
// A request executor for pipe tests and benchmarks: status and subscribe are answered from its own status
// cell, connect publishes a change, everything else reports the service as shutting down.

#include <atomic>

#include "common/rt/watch.hpp"
#include "service/rpc/response.hpp"
#include "service/win/pipe/pipe_session.hpp"

namespace teskal::service::win::pipe::testing {

class FakeDispatcher final : public Dispatcher {
 public:
  FakeDispatcher() {
    auto [tx, rx] = rt::watch(core::Status{});
    cell = std::move(tx);
    status = std::move(rx);
  }
  rt::awaitable<rpc::Response> dispatch(rpc::Request r) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    switch (rpc::method_of(r.call)) {
      case rpc::Method::Status:
      case rpc::Method::Subscribe:
        co_return rpc::Response::success(r.id, cell.borrow());
      case rpc::Method::Connect: {
        auto s = cell.borrow();
        s.state = core::ConnState::Connecting;
        s.relay_id = std::get<rpc::ConnectParams>(r.call).relay_id;
        cell.send(s);
        co_return rpc::Response::success(r.id, s);
      }
      default:
        co_return rpc::Response::failure(r.id, rpc::kApplicationError, "service shutting down");
    }
  }
  // Publishes a status that differs in its token count.
  void publish(std::uint32_t tokens) {
    auto s = cell.borrow();
    s.tokens_available = tokens;
    cell.send(s);
  }

  rt::WatchSender<core::Status> cell;
  rt::WatchReceiver<core::Status> status;
  std::atomic<int> calls{0};
};

}  // namespace teskal::service::win::pipe::testing
