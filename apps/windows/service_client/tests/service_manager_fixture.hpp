#pragma once
// A private platform root with a running service manager stand-in, for tests that need the service manager
// to vouch for a pipe server (tests run as root, as the pipe stand-in requires).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace teskal::ui::service_client::testing {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));

class ServiceManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers "TESKALService" with this command line and starts it; waits until the manager reports
  // `state` for it.
  void start_service(const std::string& command_line, std::uint32_t state);
  // The scripted fake service (DIR/state, mode, reply; see fake_service.cpp).
  void start_fake_service(const std::string& state = "running");
  void set_script(const std::string& mode, const std::string& reply);
  std::string received() const;
  // How many connections the fake service accepted.
  int connections() const;
  std::uint32_t service_pid() const;
  std::uint32_t service_state() const;
  // Stops the service, or ends its process when it cannot take the stop.
  void stop_service();
  // The console-session model: this process's user logged on in session 1, and `console` at the console.
  void write_sessions(std::uint32_t console);

  std::filesystem::path root_;
  std::filesystem::path fake_dir_;
  pid_t manager_ = 0;
};

}  // namespace teskal::ui::service_client::testing
