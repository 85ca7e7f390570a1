#pragma once
// A machine for pipe tests: a private platform root, an install directory holding a signed copy of the test
// pipe client as the desktop program, a trusted publisher and a console-session model in which root (who
// runs the tests and their clients) is the console user.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/authenticode/codesign.hpp"
#include "platform/base/platform.hpp"
#include "platform/session/session_model.hpp"
#include "service/admission/admission.hpp"
#include "tools/pipeclient/child.hpp"

namespace teskal::service::win::pipe::testing {

namespace stdfs = std::filesystem;

inline constexpr const char* kPublisher = "CN=Teskal Test Signing, O=Teskal, C=CH";

class World {
 public:
  World() {
    char tmpl[] = "/tmp/teskal-pipeworld-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    platform::set_root_for_tests(dir / "platform");
    platform::faults::clear();
    install = dir / "ui";
    stdfs::create_directories(install / "bin");
    ui = install / "bin" / "teskal_ui";
    stdfs::copy_file(TESKAL_PIPE_CLIENT, ui);
    key = *platform::codesign::generate_key(kPublisher, dir / "publisher.key");
    EXPECT_TRUE(platform::codesign::sign_file(key, ui));
    EXPECT_TRUE(platform::codesign::trust_publisher({key.subject, key.public_key}));
    config.trusted_publisher = kPublisher;
    config.ui_install_dir = install.string();
    set_console(1, {0});
  }
  ~World() {
    platform::set_root_for_tests({});
    platform::faults::clear();
    stdfs::remove_all(dir);
  }

  // The console session and who is logged on in it; root is in `session`.
  void set_console(std::optional<std::uint32_t> console, std::vector<uid_t> console_users,
                   std::vector<platform::SessionModel::Placement> placements = {}) {
    platform::SessionModel m;
    m.console_session = console;
    if (!console_users.empty()) m.logons = {{console.value_or(1), std::move(console_users)}};
    m.processes = std::move(placements);
    EXPECT_TRUE(platform::session_model::write(m));
  }

  // A client process: `exe` (default: the signed desktop program) with the client's arguments.
  std::unique_ptr<tools::Child> client(std::vector<std::string> args = {"relay"}, stdfs::path exe = {}) {
    if (exe.empty()) exe = ui;
    args.insert(args.begin(), exe.string());
    return std::make_unique<tools::Child>(args,
                                          std::vector<std::string>{"TESKAL_PLATFORM_ROOT=" + (dir / "platform").string()});
  }
  // An unsigned copy, or one signed by another (trusted) publisher, inside the install directory.
  stdfs::path variant(const std::string& name, std::optional<std::string> publisher) {
    auto p = install / name;
    stdfs::copy_file(TESKAL_PIPE_CLIENT, p);
    if (publisher) {
      auto k = *platform::codesign::generate_key(*publisher, dir / (name + ".key"));
      EXPECT_TRUE(platform::codesign::sign_file(k, p));
      EXPECT_TRUE(platform::codesign::trust_publisher({k.subject, k.public_key}));
    }
    return p;
  }

  stdfs::path dir, install, ui;
  platform::codesign::PublisherKey key;
  admission::AdmissionConfig config;
};

}  // namespace teskal::service::win::pipe::testing
