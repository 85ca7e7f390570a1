// The commands update_check and update_install as the page calls them, against the local update host: what
// each answers, and an installation that starts the installer as a process of its own and ends the program
// with code 0.

#include "apps/windows/updates/update_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "apps/windows/program/testing/recording_shell.hpp"
#include "apps/windows/shell/app_context.hpp"
#include "common/fs.hpp"
#include "tools/update_host/local_update_host.hpp"
#include "tools/update_host/release_signer.hpp"

namespace teskal::ui::desktop {
namespace {

using testing::RecordingShell;
using tools::update_host::LocalUpdateHost;
using tools::update_host::release_manifest;
using tools::update_host::ReleaseSigner;

using tools::update_host::kInstallerPath;
using tools::update_host::kMirrorManifest;
using tools::update_host::kPrimaryManifest;

// Fixture for both tests. Each test gets a new temporary folder and a DesktopApp whose update
// commands point at the local host's primary and mirror manifests.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assert in SetUp makes gtest skip the test body, so nothing below dereferences a
    // missing host or signer.
    ASSERT_TRUE(host_ && signer_);
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-update-commands.XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl must be a writable buffer. The folder
    // becomes the staging root and holds the record file.
    dir_ = ::mkdtemp(tmpl.data());
    // The published installer writes its arguments here, so the file's absence means no installer
    // has run.
    record_ = dir_ / "installer-ran";
    // Faults and manifests on the host can outlast a test, so they are removed here. A test that
    // publishes nothing finds no manifest at either address.
    host_->clear_faults();
    host_->remove(kPrimaryManifest);
    host_->remove(kMirrorManifest);
    account::HttpOptions http;
    // The host's own CA is added as an extra trust anchor so its HTTPS answers verify.
    http.extra_anchors_pem = host_->ca_pem();
    http.user_agent = updater_user_agent("0.1.2");
    auto setup = std::make_shared<UpdaterSetup>();
    // The running version is 0.1.2, so a published 0.1.3 is newer and a published 0.1.2 is not.
    // The install mode "passive" reaches the installer as "/passive".
    setup->config = UpdateConfig{{host_->url(kPrimaryManifest), host_->url(kMirrorManifest)}, signer_->public_key_base64(), "passive", "0.1.2"};
    // The real start_installer is used, so the installer runs as its own process. The limits are
    // left at UpdateLimits{}.
    setup->io = UpdaterIo{https_update_fetch(http), start_installer, dir_, {}};
    setup->program_args = {"--hidden"};
    // This registers update_check and update_install in app_.blocking_commands. Both lambdas hold
    // the shared setup.
    add_update_commands(app_, setup);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void publish(std::string_view version, std::string_view comment) {
    // The script writes to a .tmp file and then renames it. The record therefore appears only once
    // it is whole, and the polling loop below never reads a partial file.
    std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.string() + ".tmp' && mv '" +
                            record_.string() + ".tmp' '" + record_.string() + "'\n";
    // The trusted comment is signed along with the installer. The updater requires it to name the
    // manifest's version, which is what the second test uses to get update_failed.
    ASSERT_TRUE(host_->put(kPrimaryManifest, release_manifest(version, host_->url(kInstallerPath), signer_->sign_base64(installer, comment))));
    ASSERT_TRUE(host_->put(kInstallerPath, installer));
  }
  // The named command is called with no arguments. at() throws if the command was never
  // registered.
  shell::CallOutcome command(std::string_view name) { return app_.blocking_commands.at(std::string(name))({}); }

  LocalUpdateHost* host_ = tools::update_host::test_update_host();
  const ReleaseSigner* signer_ = tools::update_host::test_signer(0);
  std::filesystem::path dir_, record_;
  RecordingShell shell_;
  UiState state_{"en"};
  rt::Runtime runtime_{0};
  // Declared after shell_, state_ and runtime_, so those members are constructed before app_
  // receives them.
  DesktopApp app_{shell_, state_, runtime_, nullptr};
};

TEST_F(UpdateCommands, AnInstallationStartsTheInstallerAndEndsTheProgramWithZero) {
  publish("0.1.3", "version:0.1.3");
  auto offered = command("update_check");
  EXPECT_TRUE(offered.ok);
  EXPECT_EQ(offered.value, R"({"version":"0.1.3"})");
  // A check on its own never ends the program.
  EXPECT_FALSE(shell_.exit_code);

  auto installed = command("update_install");
  EXPECT_TRUE(installed.ok) << installed.value;
  // The exit with code 0 is requested only after the installer has been started.
  EXPECT_EQ(shell_.exit_code, 0);
  // The installer runs on its own; it records its arguments once it has run.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(record_) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto args = fs::read_file(record_, 4096);
  ASSERT_TRUE(args) << "the installer did not run";
  // "$@" leaves out argv[0]. The expected lines are the install mode, then "--", then the
  // program_args from SetUp.
  EXPECT_EQ(*args, "/passive\n--\n--hidden\n");
}

TEST_F(UpdateCommands, AnswersWithNullOrTheCode) {
  // With no manifest at either endpoint, the check is rejected with the code "update_unavailable".
  EXPECT_EQ(command("update_check").value, "update_unavailable");
  EXPECT_FALSE(command("update_check").ok);
  // A 204 from the primary means no update. The check resolves with "null" instead of failing.
  ASSERT_TRUE(host_->fault(R"({"path":"/windows/latest.json","status":204})"));
  auto none = command("update_check");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, "null");

  // The manifest says 0.1.3 but the signed comment names 0.1.2, so the install is refused with
  // "update_failed".
  publish("0.1.3", "version:0.1.2");
  auto refused = command("update_install");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "update_failed");
  // A manifest at the running version 0.1.2 leaves nothing to install, which gives "update_none".
  publish("0.1.2", "version:0.1.2");
  auto nothing = command("update_install");
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.value, "update_none");
  EXPECT_FALSE(shell_.exit_code);
  // Neither refusal exits the program or starts the installer.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// The settings compiled into the program make an updater: the primary manifest, then the mirror, both
// over https, a readable key and the passive install mode.
TEST(ShippedUpdaterSettings, MakeAnUpdater) {
  auto context = shell::build_app_context(shell::generated_context());
  ASSERT_TRUE(context);
  const auto& settings = context->updater();
  ASSERT_EQ(settings.endpoints.size(), 2u);
  EXPECT_TRUE(settings.endpoints[0].ends_with("/windows/latest.json"));
  EXPECT_TRUE(settings.endpoints[1].ends_with("/windows/latest-mirror.json"));
  UpdateConfig config{settings.endpoints, settings.pubkey, settings.install_mode, std::string(context->identity().version)};
  // The fetch always fails and the staging root does not exist, so building must succeed from the
  // settings alone.
  UpdaterIo io{[](const FetchRequest&) -> Result<FetchReply, std::string> { return err(std::string("offline")); },
               start_installer, "/nonexistent", {}};
  // kUpdateUnavailable is the code the caller wants reported if the settings make no updater.
  auto updater = Updater::build(config, io, kUpdateUnavailable);
  EXPECT_TRUE(updater) << updater.error().reason;
}

}  // namespace
}  // namespace teskal::ui::desktop
