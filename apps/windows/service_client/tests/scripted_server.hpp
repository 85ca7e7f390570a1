#pragma once
// A pipe server for the client's tests: serves the service's pipe name under the current platform root and
// plays a script to each client it accepts. Runs on a runtime of its own.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace teskal::ui::service_client::testing {

struct Script {
  enum class Mode {
    Reply,         // read the request line, send `reply`, close
    ReplyAndHold,  // read the request line, send `reply`, keep the connection until the client closes
    Silent,        // read whatever comes, never answer, keep the connection until the client closes
  };
  Mode mode = Mode::Reply;
  std::string reply;
};

class ScriptedPipeServer {
 public:
  // `next` gives the script of each new connection; `tap` sees every byte clients write. Returns once the
  // pipe name exists.
  explicit ScriptedPipeServer(std::function<Script()> next, std::function<void(std::string_view)> tap = {});
  ~ScriptedPipeServer();
  ScriptedPipeServer(const ScriptedPipeServer&) = delete;
  ScriptedPipeServer& operator=(const ScriptedPipeServer&) = delete;

  // Every byte clients wrote, all connections together.
  std::string received() const;
  int connections() const { return connections_->load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<std::atomic<int>> connections_;
};

}  // namespace teskal::ui::service_client::testing
