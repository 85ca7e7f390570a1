// The update roads against the local update host over real HTTPS (its test CA trusted as a test build
// trusts it): offer, install and the start of a test installer that records its arguments, and every
// refusal with nothing run.

#include "apps/windows/updates/update_fetch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>


#include "common/fs.hpp"
#include "platform/base/process.hpp"
#include "tools/update_host/local_update_host.hpp"
#include "tools/update_host/release_signer.hpp"

namespace teskal::ui::desktop {
namespace {

using tools::update_host::LocalUpdateHost;
using tools::update_host::release_manifest;
using tools::update_host::ReleaseSigner;

using tools::update_host::kInstallerPath;
using tools::update_host::kMirrorManifest;
using tools::update_host::kPrimaryManifest;

// Unlike the commands test, launching here runs the installer to its end, and staging is its own
// subfolder so that refusals can be checked to leave it empty.
class UpdateRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    // other_ is a second signer, whose key the config does not trust.
    ASSERT_TRUE(host_ && signer_ && other_);
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-update-roads.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    staging_ = dir_ / "staging";
    std::filesystem::create_directory(staging_);
    record_ = dir_ / "installer-ran";
    // The request log is cleared as well as the faults and files, so seen() counts only this
    // test's requests.
    host_->clear_faults();
    host_->clear_requests();
    host_->remove(kPrimaryManifest);
    host_->remove(kMirrorManifest);
    host_->remove(kInstallerPath);

    account::HttpOptions http;
    http.extra_anchors_pem = host_->ca_pem();
    http.user_agent = updater_user_agent("0.1.2");
    config_ = UpdateConfig{{host_->url(kPrimaryManifest), host_->url(kMirrorManifest)}, signer_->public_key_base64(), "passive", "0.1.2"};
    // The installer runs to its end here, so the test sees what it recorded.
    auto run = [](const std::filesystem::path&, const std::vector<std::string>& argv) -> Result<void, Error> {
      // The launch waits for the script, for at most 10 seconds. That lets record_ be read as soon
      // as install() returns, and a failure to run becomes the launch's Error.
      auto r = platform::run_process(argv, {.timeout = std::chrono::seconds(10)});
      if (!r) return err(r.error());
      return ok_v;
    };
    io_ = UpdaterIo{https_update_fetch(http), run, staging_,
                    UpdateLimits{16 << 10, std::chrono::seconds(10), 1 << 20, std::chrono::seconds(10)}};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A test installer: records its arguments, one a line, in a file of this test.
  std::string installer_script() const {
    // The padding is a shell comment, so the script still runs unchanged while its size rises
    // above 16384 bytes.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.string() + ".tmp' && mv '" + record_.string() + ".tmp' '" +
           record_.string() + "'\n# padding " + std::string(20000, 'x') + "\n";
  }
  void publish(std::string_view at, std::string_view version, std::string_view installer, std::string_view comment,
               const ReleaseSigner* by = nullptr) {
    // by defaults to signer_. Passing other_ signs with a key the config does not know.
    auto sig = (by ? by : signer_)->sign_base64(installer, comment);
    // Every manifest points at the one kInstallerPath, so publishing to the mirror also replaces
    // the primary's installer.
    ASSERT_TRUE(host_->put(at, release_manifest(version, host_->url(kInstallerPath), sig)));
    ASSERT_TRUE(host_->put(kInstallerPath, installer));
  }
  // update_check's view: the offered version, "null", or the code.
  std::string check() {
    auto r = check_for_update(config_, io_);
    if (!r) return r.error().code;
    // r holds an optional version. An error gives its code, an empty optional gives "null", and
    // otherwise the version string is returned.
    return *r ? **r : "null";
  }
  Result<void, UpdateFailure> install() { return install_update(config_, io_, args_); }

  LocalUpdateHost* host_ = tools::update_host::test_update_host();
  const ReleaseSigner* signer_ = tools::update_host::test_signer(0);
  const ReleaseSigner* other_ = tools::update_host::test_signer(1);
  std::filesystem::path dir_, staging_, record_;
  UpdateConfig config_;
  UpdaterIo io_;
  // "two words" checks that an argument containing a space arrives as one argument.
  std::vector<std::string> args_ = {"--hidden", "two words"};
};

TEST_F(UpdateRoads, ANewerSignedReleaseIsOfferedInstalledAndStarted) {
  publish(kPrimaryManifest, "0.1.3", installer_script(), "timestamp:1700000000\tfile:setup.exe\tversion:0.1.3");
  EXPECT_EQ(check(), "0.1.3");
  // The host records each path's request headers. The user agent comes from
  // updater_user_agent("0.1.2").
  auto manifest = host_->seen(kPrimaryManifest);
  EXPECT_EQ(manifest.accept, "application/json");
  EXPECT_EQ(manifest.user_agent, "TESKAL-Updater/0.1.2");
  // A primary that answers is enough, so the mirror is never asked.
  EXPECT_EQ(host_->seen(kMirrorManifest).count, 0);

  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().reason;
  EXPECT_EQ(host_->seen(kInstallerPath).accept, "application/octet-stream");
  auto args = fs::read_file(record_, 4096);
  ASSERT_TRUE(args);
  // One line per argument: the install mode, then "--", then both entries of args_, with "two
  // words" kept on one line.
  EXPECT_EQ(*args, "/passive\n--\n--hidden\ntwo words\n");
}

TEST_F(UpdateRoads, PrimaryThenMirrorAndNoUpdate) {
  publish(kMirrorManifest, "0.1.4", installer_script(), "version:0.1.4");
  // The primary's signature "eA==" is not checked by a check, as the first case shows by expecting
  // the primary's 0.1.3.
  ASSERT_TRUE(host_->put(kPrimaryManifest, release_manifest("0.1.3", host_->url(kInstallerPath), "eA==")));
  struct Case {
    const char* name;
    const char* primary_fault;  // a rule for the primary, or none
    const char* outcome;
  } cases[] = {
      {"primary answers", nullptr, "0.1.3"},
      {"primary fails", R"({"path":"/windows/latest.json","status":503})", "0.1.4"},
      {"primary drops the connection", R"({"path":"/windows/latest.json","close":true})", "0.1.4"},
      {"primary redirects", R"({"path":"/windows/latest.json","redirect":"https://localhost:1/windows/latest.json"})", "0.1.4"},
      // Held back far past the limit, which leaves a loaded machine seconds for every answer that counts.
      {"primary too slow", R"({"path":"/windows/latest.json","delay":600})", "0.1.4"},
      {"primary oversized", R"({"path":"/windows/latest.json","oversize":100000})", "0.1.4"},
      {"primary has no update", R"({"path":"/windows/latest.json","status":204})", "null"},
  };
  // Each case adds its rule for the primary. An outcome of 0.1.4 means the check fell back to the
  // mirror.
  for (const auto& c : cases) {
    host_->clear_requests();
    if (c.primary_fault) {
      ASSERT_TRUE(host_->fault(c.primary_fault));
    }
    // The expected outcomes include "primary answers" getting 0.1.3 before any rule is added and
    // the later cases getting 0.1.4.
    EXPECT_EQ(check(), c.outcome) << c.name;
  }
  EXPECT_EQ(host_->seen(kMirrorManifest).count, 0);  // after 204 the mirror is not asked

  // Both gone: unavailable.
  ASSERT_TRUE(host_->remove(kPrimaryManifest));
  ASSERT_TRUE(host_->remove(kMirrorManifest));
  // With neither manifest present, the check fails with a code rather than answering "null".
  EXPECT_EQ(check(), "update_unavailable");
}

TEST_F(UpdateRoads, EveryUncheckedInstallerIsRefusedAndNothingRuns) {
  auto script = installer_script();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view code;
    std::string_view why;  // part of the reason, so each case is refused by its own check
  } cases[] = {
      {"bad signature", [&] {
         publish(kPrimaryManifest, "0.1.3", script, "version:0.1.3");
         // Bytes are appended after signing, so the signature no longer matches the download.
         ASSERT_TRUE(host_->put(kInstallerPath, script + "#"));
       }, "update_failed", "signature does not verify"},
      {"signed by another key", [&] { publish(kPrimaryManifest, "0.1.3", script, "version:0.1.3", other_); }, "update_failed", "another key"},
      {"trusted comment names another version", [&] { publish(kPrimaryManifest, "0.1.3", script, "version:0.1.4"); }, "update_failed", "does not name"},
      {"older release under a newer manifest number", [&] { publish(kPrimaryManifest, "0.1.3", script, "version:0.1.1"); }, "update_failed", "does not name"},
      {"oversized download", [&] {
         publish(kPrimaryManifest, "0.1.3", script, "version:0.1.3");
         ASSERT_TRUE(host_->fault(R"({"path":"/download/teskal_0.1.3_x64-setup.exe","oversize":2000000})"));
       }, "update_failed", "not read whole"},
      {"slow host", [&] {
         publish(kPrimaryManifest, "0.1.3", script, "version:0.1.3");
         // 100 bytes a second: the installer would take minutes.
         ASSERT_TRUE(host_->fault(R"({"path":"/download/teskal_0.1.3_x64-setup.exe","drip":10})"));
       }, "update_failed", "not read whole"},
      {"redirect", [&] {
         publish(kPrimaryManifest, "0.1.3", script, "version:0.1.3");
         // The redirect is not followed; it is refused as status 302.
         ASSERT_TRUE(host_->fault(R"({"path":"/download/teskal_0.1.3_x64-setup.exe","redirect":"https://localhost/x.exe"})"));
       }, "update_failed", "status 302"},
      {"download refused", [&] {
         publish(kPrimaryManifest, "0.1.3", script, "version:0.1.3");
         ASSERT_TRUE(host_->fault(R"({"path":"/download/teskal_0.1.3_x64-setup.exe","status":404})"));
       }, "update_failed", "status 404"},
      {"the update disappeared", [&] { publish(kPrimaryManifest, "0.1.2", script, "version:0.1.2"); }, "update_none", "no update"},
  };
  for (const auto& c : cases) {
    // Faults are cleared before each case so that one case's rule cannot reach the next. Each
    // arrange overwrites the manifest and the installer.
    host_->clear_faults();
    c.arrange();
    // An ASSERT inside arrange returns only from the lambda, so the fatal failure is checked here
    // and the test stops.
    if (HasFatalFailure()) return;
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_NE(r.error().reason.find(c.why), std::string::npos) << c.name << ": " << r.error().reason;
    // Every refusal leaves the staging folder empty, whether or not the installer had been
    // downloaded.
    EXPECT_TRUE(std::filesystem::is_empty(staging_)) << c.name;
  }
  // Across all cases, the installer never ran.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace teskal::ui::desktop
