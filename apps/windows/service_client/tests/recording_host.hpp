#pragma once
// A watcher host for tests: records what the watcher hands it, in order, as the shell's hook would see it.

#include <mutex>
#include <string>
#include <vector>

#include "apps/windows/service_client/client_codec.hpp"
#include "apps/windows/service_client/watcher_host.hpp"

namespace teskal::ui::service_client::testing {

class RecordingHost : public WatcherHost {
 public:
  // Like the shell's hook: the first status of a connection announces the service as reachable.
  void status_hook(bool& status_delivered, protocol::Status status) override {
    if (!status_delivered) {
      status_delivered = true;
      emit(kServiceEvent, "true");
    }
    add("status " + status_to_json(status));
  }
  void emit(std::string_view event, std::string_view json_payload) override {
    add(std::string(event) + " " + std::string(json_payload));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return log_.size();
  }
  bool saw(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace teskal::ui::service_client::testing
