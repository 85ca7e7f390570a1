/*
 * Tests the update check, the install and their helpers without network or processes. FakeHosts
 * answers each fetch from a map keyed by URL and logs each request's URL, Accept and body limit.
 * The fixture's launch records the staged file's path, arguments, bytes and permission bits
 * instead of running it. Releases are signed by test signers and published as a manifest and an
 * installer at fixed addresses. Cases cover which versions are offered, the fallback from primary
 * to mirror, refusals that leave nothing staged or launched, settings that make no updater,
 * trusted comment matching, the check loop's timing and the info JSON.
 */
#include "apps/windows/updates/updater.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tools/update_host/release_signer.hpp"

namespace teskal::ui::desktop {
namespace {

using tools::update_host::release_manifest;
using tools::update_host::ReleaseSigner;

constexpr std::string_view kPrimary = "https://releases.test/windows/latest.json";
constexpr std::string_view kMirror = "https://download.test/windows/latest-mirror.json";
// The installer URL ends in .exe, as the "installer not an .exe" case shows the install requires.
constexpr std::string_view kInstallerUrl = "https://download.test/teskal_0.1.3_x64-setup.exe";

// Answers by address; records every request.
struct FakeHosts {
  // std::less<> makes the map's lookups transparent.
  std::map<std::string, Result<FetchReply, std::string>, std::less<>> answers;
  std::vector<std::string> asked;
  std::vector<std::string> accepts;
  std::vector<std::size_t> body_limits;

  // The second FetchReply field marks the body as read whole. The "cut short" cases set it to
  // false with status 200 and are refused.
  void serve(std::string_view url, std::string body, long status = 200) {
    answers.insert_or_assign(std::string(url), Result<FetchReply, std::string>(FetchReply{status, true, std::move(body)}));
  }
  void unreachable(std::string_view url) {
    answers.insert_or_assign(std::string(url), Result<FetchReply, std::string>(err(std::string("network_error"))));
  }
  UpdateFetch fetch() {
    // The lambda captures this, so fetches keep logging into the fixture's hosts_ even after
    // hosts_ is reassigned.
    return [this](const FetchRequest& r) -> Result<FetchReply, std::string> {
      asked.emplace_back(r.url);
      accepts.emplace_back(r.accept);
      body_limits.push_back(r.body_limit);
      auto it = answers.find(r.url);
      // An address that is not served answers the same way as an unreachable one.
      if (it == answers.end()) return err(std::string("network_error"));
      return it->second;
    };
  }
};

struct Launched {
  std::filesystem::path file;
  std::vector<std::string> argv;
  std::string content;
  // dir_mode and file_mode hold the permission bits of the staging subfolder and of the staged
  // file.
  unsigned dir_mode = 0, file_mode = 0;
};

class UpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(signer_ && other_);
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-updater-test.XXXXXX").string();
    staging_ = ::mkdtemp(tmpl.data());
    config_ = UpdateConfig{{std::string(kPrimary), std::string(kMirror)}, signer_->public_key_base64(), "passive", "0.1.2"};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
  }

  UpdaterIo io() {
    UpdaterIo io;
    io.fetch = hosts_.fetch();
    // The file is read and stat'ed before launch_fails_ is checked, so a failing launch still
    // leaves one record.
    io.launch = [this](const std::filesystem::path& file, const std::vector<std::string>& argv) -> Result<void, Error> {
      Launched l{file, argv, {}, 0, 0};
      std::ifstream f(file, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      l.content = ss.str();
      struct stat st {};
      // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
      // type bits.
      if (::stat(file.parent_path().c_str(), &st) == 0) l.dir_mode = st.st_mode & 07777;
      if (::stat(file.c_str(), &st) == 0) l.file_mode = st.st_mode & 07777;
      launched_.push_back(std::move(l));
      if (launch_fails_) return err(Error("CreateProcessW failed: 2"));
      return ok_v;
    };
    // The staging root is the temporary folder. The staged installer lands in a subfolder of it,
    // as the install test checks.
    io.staging_root = staging_;
    return io;
  }
  // Publishes a release at the primary: its manifest and its installer, signed with `comment`.
  void publish(std::string_view version, std::string_view installer, std::string_view comment,
               const ReleaseSigner* by = nullptr) {
    auto sig = (by ? by : signer_)->sign_base64(installer, comment);
    hosts_.serve(kPrimary, release_manifest(version, kInstallerUrl, sig));
    hosts_.serve(kInstallerUrl, std::string(installer));
  }
  bool staging_empty() const { return std::filesystem::is_empty(staging_); }

  const ReleaseSigner* signer_ = tools::update_host::test_signer(0);
  const ReleaseSigner* other_ = tools::update_host::test_signer(1);
  std::filesystem::path staging_;
  UpdateConfig config_;
  FakeHosts hosts_;
  std::vector<Launched> launched_;
  bool launch_fails_ = false;
};

// The signature "c2ln" is never checked by the check tests, so these manifests only carry a
// version.
std::string manifest_of(std::string_view version) { return release_manifest(version, kInstallerUrl, "c2ln"); }

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  struct Case {
    const char* version;
    std::optional<std::string> offered;
  } cases[] = {
      {"0.1.3", "0.1.3"},       {"0.1.2", std::nullopt},       {"0.1.1", std::nullopt},
      {"0.1.3-rc.1", "0.1.3-rc.1"}, {"0.1.2-rc.1", std::nullopt}, {"0.1.2+1", std::nullopt},
  };
  for (const auto& c : cases) {
    hosts_.serve(kPrimary, manifest_of(c.version));
    auto r = check_for_update(config_, io());
    ASSERT_TRUE(r) << c.version << ": " << r.error().reason;
    EXPECT_EQ(*r, c.offered) << c.version;
  }
  // io() leaves the limits at their defaults, so the manifest fetch carries the default
  // manifest_bytes.
  EXPECT_EQ(hosts_.accepts.front(), "application/json");
  EXPECT_EQ(hosts_.body_limits.front(), UpdateLimits{}.manifest_bytes);
}

TEST_F(UpdaterTest, PrimaryFirstThenMirror) {
  struct Case {
    const char* name;
    std::function<void(FakeHosts&)> primary;
    std::vector<std::string> asked;
    std::optional<std::string> offered;  // nullopt with ok = no update
    bool ok;
  } cases[] = {
      {"primary answers", [](FakeHosts& h) { h.serve(kPrimary, manifest_of("0.1.3")); },
       {std::string(kPrimary)}, "0.1.3", true},
      {"primary unreachable", [](FakeHosts& h) { h.unreachable(kPrimary); },
       {std::string(kPrimary), std::string(kMirror)}, "0.1.4", true},
      {"primary 500", [](FakeHosts& h) { h.serve(kPrimary, "{}", 500); },
       {std::string(kPrimary), std::string(kMirror)}, "0.1.4", true},
      {"primary redirects", [](FakeHosts& h) { h.serve(kPrimary, "", 302); },
       {std::string(kPrimary), std::string(kMirror)}, "0.1.4", true},
      {"primary unreadable", [](FakeHosts& h) { h.serve(kPrimary, "{\"version\": \"0.1.9\""); },
       {std::string(kPrimary), std::string(kMirror)}, "0.1.4", true},
      {"primary not a version", [](FakeHosts& h) { h.serve(kPrimary, manifest_of("latest")); },
       {std::string(kPrimary), std::string(kMirror)}, "0.1.4", true},
      {"primary cut short", [](FakeHosts& h) { h.answers.insert_or_assign(std::string(kPrimary), FetchReply{200, false, manifest_of("0.1.9")}); },
       {std::string(kPrimary), std::string(kMirror)}, "0.1.4", true},
      {"primary says no update", [](FakeHosts& h) { h.serve(kPrimary, "", 204); },
       {std::string(kPrimary)}, std::nullopt, true},
      {"newer without a Windows entry", [](FakeHosts& h) { h.serve(kPrimary, R"({"version":"0.1.3","platforms":{"linux-x86_64":{"url":"https://x/y","signature":"eA=="}}})"); },
       {std::string(kPrimary)}, std::nullopt, false},
  };
  for (auto& c : cases) {
    // Each case starts from new hosts with the mirror at 0.1.4, so reaching the mirror shows up as
    // 0.1.4.
    hosts_ = FakeHosts{};
    hosts_.serve(kMirror, manifest_of("0.1.4"));
    c.primary(hosts_);
    auto r = check_for_update(config_, io());
    // asked gives the order of the requests: the primary alone, or the primary followed by the
    // mirror.
    EXPECT_EQ(hosts_.asked, c.asked) << c.name;
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(*r, c.offered) << c.name;
    } else {
      EXPECT_EQ(r.error().code, kUpdateUnavailable) << c.name;
    }
  }
  hosts_ = FakeHosts{};
  auto none = check_for_update(config_, io());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, kUpdateUnavailable);
  // With nothing served, both endpoints are tried once and the check fails as unavailable.
  EXPECT_EQ(hosts_.asked.size(), 2u);
}

TEST_F(UpdaterTest, InstallsAVerifiedReleaseFromAPrivateFolder) {
  // The installer is more than 70000 bytes and must reach the launch byte for byte.
  std::string installer = "#!/bin/sh\necho installer\n" + std::string(70000, 'x');
  publish("0.1.3", installer, "timestamp:1\tfile:setup.exe\tversion:0.1.3");
  std::vector<std::string> args = {"--minimized", "a b"};
  auto r = install_update(config_, io(), args);
  ASSERT_TRUE(r) << r.error().reason;
  ASSERT_EQ(launched_.size(), 1u);
  const auto& l = launched_[0];
  EXPECT_EQ(l.content, installer);
  EXPECT_EQ(l.dir_mode, 0700u);
  // The folder is readable only by its owner, and the file has no group or other permission bits.
  EXPECT_EQ(l.file_mode & 0077u, 0u);
  EXPECT_EQ(l.file.parent_path().parent_path(), staging_);
  EXPECT_EQ(l.file.extension(), ".exe");
  // argv[0] is the staged file. It is followed by "/passive" from install_mode, then "--", then
  // the given arguments unchanged.
  EXPECT_EQ(l.argv, (std::vector<std::string>{l.file.string(), "/passive", "--", "--minimized", "a b"}));
  EXPECT_EQ(hosts_.accepts.back(), "application/octet-stream");
  // The installer download carries the default installer_bytes as its body limit.
  EXPECT_EQ(hosts_.body_limits.back(), UpdateLimits{}.installer_bytes);
}

TEST_F(UpdaterTest, RefusesEveryUncheckedInstallerAndStartsNothing) {
  std::string installer = "the real installer";
  struct Case {
    const char* name;
    std::function<void(UpdaterTest&)> arrange;
    std::string_view code;
    // For every case, the reason must contain its own why, which ties the refusal to one check.
    std::string_view why;  // part of the failure's reason, so each case fails at its own check
  } cases[] = {
      {"bytes altered in transit", [&](UpdaterTest& t) {
         t.publish("0.1.3", installer, "version:0.1.3");
         // The served installer differs from the signed one by a single trailing byte.
         t.hosts_.serve(kInstallerUrl, installer + "!");
       }, kUpdateFailed, "signature does not verify"},
      {"signed by another key", [&](UpdaterTest& t) { t.publish("0.1.3", installer, "version:0.1.3", other_); }, kUpdateFailed, "another key"},
      {"trusted comment names another version", [&](UpdaterTest& t) { t.publish("0.1.3", installer, "version:0.1.4"); }, kUpdateFailed, "does not name"},
      {"older installer under a newer number", [&](UpdaterTest& t) { t.publish("0.1.3", installer, "version:0.1.1"); }, kUpdateFailed, "does not name"},
      {"trusted comment without a version", [&](UpdaterTest& t) { t.publish("0.1.3", installer, "timestamp:1\tfile:setup.exe"); }, kUpdateFailed, "does not name"},
      {"trusted comment naming two versions", [&](UpdaterTest& t) { t.publish("0.1.3", installer, "version:0.1.3 version:0.1.1"); }, kUpdateFailed, "does not name"},
      {"signature not base64", [&](UpdaterTest& t) {
         // "%%%" cannot be base64, so the refusal happens before any signature check.
         t.hosts_.serve(kPrimary, release_manifest("0.1.3", kInstallerUrl, "%%%"));
         t.hosts_.serve(kInstallerUrl, installer);
       }, kUpdateFailed, "not base64"},
      {"download refused", [&](UpdaterTest& t) {
         t.publish("0.1.3", installer, "version:0.1.3");
         t.hosts_.serve(kInstallerUrl, "", 404);
       }, kUpdateFailed, "status 404"},
      {"download cut short", [&](UpdaterTest& t) {
         t.publish("0.1.3", installer, "version:0.1.3");
         t.hosts_.answers.insert_or_assign(std::string(kInstallerUrl), FetchReply{200, false, installer});
       }, kUpdateFailed, "not read whole"},
      {"download unreachable", [&](UpdaterTest& t) {
         t.publish("0.1.3", installer, "version:0.1.3");
         t.hosts_.unreachable(kInstallerUrl);
       }, kUpdateFailed, "download: network_error"},
      {"installer not an .exe", [&](UpdaterTest& t) {
         auto sig = signer_->sign_base64(installer, "version:0.1.3");
         // The signature and version are right, but the installer URL ends in .sh, so it is
         // refused by its name.
         t.hosts_.serve(kPrimary, release_manifest("0.1.3", "https://download.test/setup.sh", sig));
         t.hosts_.serve("https://download.test/setup.sh", installer);
       }, kUpdateFailed, "not an .exe"},
      {"no update offered", [&](UpdaterTest& t) { t.publish("0.1.2", installer, "version:0.1.2"); }, kUpdateNone, "no update"},
      {"no manifest", [&](UpdaterTest&) {}, kUpdateFailed, "no manifest"},
  };
  for (auto& c : cases) {
    hosts_ = FakeHosts{};
    launched_.clear();
    c.arrange(*this);
    // An empty argument list is passed, so argv would hold only the file, the mode and "--".
    auto r = install_update(config_, io(), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().reason;
    EXPECT_NE(r.error().reason.find(c.why), std::string::npos) << c.name << ": " << r.error().reason;
    EXPECT_TRUE(launched_.empty()) << c.name;
    // No case may leave a staged file or folder behind.
    EXPECT_TRUE(staging_empty()) << c.name;
  }
}

TEST_F(UpdaterTest, AFailedStartLeavesNothingBehind) {
  publish("0.1.3", "installer", "version:0.1.3");
  launch_fails_ = true;
  auto r = install_update(config_, io(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kUpdateFailed);
  // The launch was attempted once, yet the staged file is removed after it failed.
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_TRUE(staging_empty());
}

TEST_F(UpdaterTest, SettingsThatMakeNoUpdaterGiveTheCallersCode) {
  auto bad_key = config_;
  // The key string is one the updater does not accept as a public key.
  bad_key.pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IGsKUldR";
  auto plain_http = config_;
  // One plain http endpoint is enough to refuse the settings, even though the primary uses https.
  plain_http.endpoints[1] = "http://download.test/windows/latest-mirror.json";
  auto no_endpoint = config_;
  no_endpoint.endpoints.clear();
  auto quiet = config_;
  quiet.install_mode = "quiet";
  for (const auto& c : {bad_key, plain_http, no_endpoint, quiet}) {
    hosts_ = FakeHosts{};
    auto check = check_for_update(c, io());
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().code, kUpdateUnavailable);
    auto install = install_update(c, io(), {});
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().code, kUpdateFailed);
    // The settings are rejected before any request is made, for both the check and the install.
    EXPECT_TRUE(hosts_.asked.empty());  // nothing is sent
  }
}

TEST(TrustedComment, NamesTheVersionInExactlyOneField) {
  struct Case {
    const char* comment;
    bool names;
  } cases[] = {
      {"version:0.1.3", true},
      {"timestamp:1700000000\tfile:setup.exe\tversion:0.1.3", true},
      {"file:setup.exe version:0.1.3 hashed", true},
      {"version:0.1.3+1", false},
      {"version:0.1.30", false},
      {"version: 0.1.3", false},
      {"xversion:0.1.3", false},
      {"version:0.1.3 version:0.1.3", false},
      {"version:0.1.4\tversion:0.1.3", false},
      {"", false},
  };
  // A field matches only as the exact text version:0.1.3 between whitespace or the ends of the
  // comment. Extra characters, a space after the colon, a prefix, a second version field (even an
  // identical one) and an empty comment all fail.
  for (const auto& c : cases) EXPECT_EQ(trusted_comment_names_version(c.comment, "0.1.3"), c.names) << c.comment;
}

TEST(UpdateCheckLoop, FirstCheckAfterThirtySecondsThenEverySixHours) {
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> announced;
  int checks = 0;
  // The loop sleeps, checks, announces any version found and repeats while sleep returns true.
  // Here the sequence is sleep 30, check 1 announced, sleep 21600, check 2 empty, sleep 21600,
  // check 3 announced, and the fourth sleep returns false, which stops the loop.
  update_check_loop(
      [&]() -> std::optional<std::string> {
        ++checks;
        if (checks == 2) return std::nullopt;  // a failed or empty check is silent
        return std::string("0.1.3");
      },
      [&](const std::string& v) { announced.push_back(v); },
      [&](std::chrono::seconds s) {
        sleeps.push_back(s);
        return sleeps.size() < 4;
      });
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(30), std::chrono::seconds(21600),
                                                       std::chrono::seconds(21600), std::chrono::seconds(21600)}));
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(announced, (std::vector<std::string>{"0.1.3", "0.1.3"}));
}

TEST(UpdateInfo, IsCompactJson) {
  // The JSON is written without spaces.
  EXPECT_EQ(update_info_json("0.1.3"), R"({"version":"0.1.3"})");
}

}  // namespace
}  // namespace teskal::ui::desktop
