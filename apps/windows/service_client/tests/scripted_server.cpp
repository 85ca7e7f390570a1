/*
 * Serves the service's pipe name from a single-thread runtime of its own. The constructor spawns
 * an accept loop that creates a pipe instance per client, counts each accepted connection and
 * spawns a coroutine that plays the Script `next` returns for it. Every byte read from any client
 * goes through record, which hands it to `tap` and appends it under the mutex for received(). The
 * destructor shuts the runtime down.
 */
#include "apps/windows/service_client/tests/scripted_server.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "apps/windows/service_client/service_pipe.hpp"
#include "common/rt/runtime.hpp"
#include "platform/pipe/named_pipe.hpp"

namespace teskal::ui::service_client::testing {

using namespace std::chrono_literals;

struct ScriptedPipeServer::Impl {
  std::function<Script()> next;
  std::function<void(std::string_view)> tap;
  std::shared_ptr<std::atomic<int>> connections;
  std::atomic<bool> serving{false};
  mutable std::mutex mu;
  std::string received;
  rt::Runtime runtime{1};

  void record(const std::uint8_t* p, std::size_t n) {
    std::string_view bytes(reinterpret_cast<const char*>(p), n);
    if (tap) tap(bytes);
    std::lock_guard lock(mu);
    received.append(bytes);
  }

  // Reads until the client closes (or, with `until_line`, until the first line is in).
  rt::awaitable<void> drain(platform::PipeInstance& inst, bool until_line) {
    std::uint8_t buf[4096];
    for (;;) {
      auto n = co_await inst.read(buf);
      if (!n || *n == 0) co_return;
      record(buf, *n);
      // Stops at the first chunk holding a line feed; any bytes after it in that chunk are still
      // recorded.
      if (until_line && std::find(buf, buf + *n, '\n') != buf + *n) co_return;
    }
  }

  rt::awaitable<void> serve(platform::PipeInstance inst, Script script) {
    if (script.mode == Script::Mode::Silent) {
      co_await drain(inst, false);
      co_return;
    }
    co_await drain(inst, true);
    (void)co_await inst.write_all({reinterpret_cast<const std::uint8_t*>(script.reply.data()), script.reply.size()});
    // Reply mode returns here instead, ending the coroutine that owns `inst`.
    if (script.mode == Script::Mode::ReplyAndHold) co_await drain(inst, false);
  }

  rt::awaitable<void> accept_loop() {
    for (;;) {
      auto inst = platform::CreateNamedPipeW(kServicePipeName,
                                             platform::PIPE_ACCESS_DUPLEX | platform::FILE_FLAG_OVERLAPPED, 0,
                                             platform::PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
      if (!inst) {
        co_await rt::sleep(20ms);
        continue;
      }
      // Set once the first instance exists, before any client connects, which is all the
      // constructor waits for.
      serving = true;
      if (!co_await inst->connect()) continue;
      connections->fetch_add(1);
      // Spawned so the loop goes straight back to creating the next instance; `next` runs on the
      // runtime thread, once per accepted client.
      rt::spawn(co_await rt::this_executor, serve(std::move(*inst), next()), "scripted client");
    }
  }
};

ScriptedPipeServer::ScriptedPipeServer(std::function<Script()> next, std::function<void(std::string_view)> tap)
    : impl_(std::make_unique<Impl>()), connections_(std::make_shared<std::atomic<int>>(0)) {
  impl_->next = std::move(next);
  impl_->tap = std::move(tap);
  impl_->connections = connections_;
  impl_->runtime.spawn(impl_->accept_loop(), "scripted accept");
  // Polls every 10 ms for up to 3,000 rounds, about 30 seconds, and returns even if no instance
  // was ever created.
  for (int i = 0; i < 3000 && !impl_->serving; ++i) std::this_thread::sleep_for(10ms);
}

ScriptedPipeServer::~ScriptedPipeServer() { impl_->runtime.shutdown(); }

std::string ScriptedPipeServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace teskal::ui::service_client::testing
