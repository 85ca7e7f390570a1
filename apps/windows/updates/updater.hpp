#pragma once
// Update checks and installation: the manifest from the first endpoint that answers with one (primary,
// then mirror), the version rule, the download of the installer, its minisign signature (whose trusted
// comment must name the offered version), and the start of the installer from a private folder. Every use
// builds a new updater; nothing of a check outlives it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/updates/minisign.hpp"
#include "apps/windows/updates/update_manifest.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::ui::desktop {

inline constexpr std::string_view kUpdateUnavailable = "update_unavailable";
inline constexpr std::string_view kUpdateNone = "update_none";
inline constexpr std::string_view kUpdateFailed = "update_failed";
inline constexpr std::string_view kUpdateEvent = "teskal://update";

inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{30};
inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};

// The updater settings of the application context and the running version.
struct UpdateConfig {
  std::vector<std::string> endpoints;  // manifest addresses, primary first
  std::string pubkey;                  // base64 of the minisign public key file
  std::string install_mode;            // "passive"
  std::string running_version;
};

// What one request may take. A body over its limit, or a request over its time, counts as failed.
struct UpdateLimits {
  std::size_t manifest_bytes = std::size_t{64} << 10;
  std::chrono::milliseconds manifest_time{std::chrono::seconds(30)};
  std::size_t installer_bytes = std::size_t{256} << 20;
  std::chrono::milliseconds download_time{std::chrono::minutes(10)};
};

struct FetchRequest {
  std::string_view url;
  std::string_view accept;  // the Accept header
  std::size_t body_limit = 0;
  std::chrono::milliseconds time_limit{0};
};

struct FetchReply {
  long status = 0;
  bool complete = true;  // false when the body could not be read whole (time, size, lost connection)
  std::string body;
};

// One GET over the HTTPS client; an error (its text) when nothing came back.
using UpdateFetch = std::function<Result<FetchReply, std::string>(const FetchRequest&)>;
// Starts the staged installer with the argument vector (argv[0] is the file) and does not wait for it.
using InstallerLaunch = std::function<Result<void, Error>(const std::filesystem::path& file,
                                                          const std::vector<std::string>& argv)>;

struct UpdaterIo {
  UpdateFetch fetch;
  InstallerLaunch launch;
  // Where the private folder of a downloaded installer is made.
  std::filesystem::path staging_root;
  UpdateLimits limits;
};

// A failed step: the code that crosses to the page and, for diagnosis and tests, why.
struct UpdateFailure {
  std::string code;
  std::string reason;
};

// The release a check found newer than the running program.
struct PendingUpdate {
  std::string version;
  UpdateEntry entry;
};

class Updater {
 public:
  // The updater of these settings, or `error_code` when they cannot make one (no endpoint, an address that
  // is not https, a malformed key, an install mode other than "passive").
  static Result<Updater, UpdateFailure> build(const UpdateConfig& config, UpdaterIo io, std::string_view error_code);

  // An update, none, or a failure with `error_code`.
  Result<std::optional<PendingUpdate>, UpdateFailure> check(std::string_view error_code) const;
  // Downloads, verifies, stages and starts the installer; on success the installer runs. Any failure is
  // "update_failed" and nothing is started.
  Result<void, UpdateFailure> install(const PendingUpdate& update, std::span<const std::string> program_args) const;

 private:
  Updater(UpdateConfig config, UpdaterIo io, MinisignPublicKey key)
      : config_(std::move(config)), io_(std::move(io)), key_(key) {}
  UpdateConfig config_;
  UpdaterIo io_;
  MinisignPublicKey key_;
};

// check_for_update: the offered version, none, or "update_unavailable".
Result<std::optional<std::string>, UpdateFailure> check_for_update(const UpdateConfig& config, const UpdaterIo& io);
// update_install up to the start of the installer: a fresh check ("update_none" when it offers nothing),
// then the installation ("update_failed" for every other failure). Success: the installer was started and
// the program should end with exit code 0.
Result<void, UpdateFailure> install_update(const UpdateConfig& config, const UpdaterIo& io,
                                           std::span<const std::string> program_args);

// The trusted comment names the version when exactly one of its fields (separated by tabs or spaces) is
// "version:" followed by exactly that text.
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

// The argument vector of the installer: the file, the switch of the install mode, then "--" and the
// program's own arguments for the program the installer starts again.
std::vector<std::string> installer_arguments(const std::filesystem::path& file, std::string_view install_mode,
                                             std::span<const std::string> program_args);

// The body of the update thread: waits the first delay, then checks; each found update is announced with
// `announce(version)`; then waits the interval and checks again. `sleep` gives false to end the loop (only
// tests do); errors are silent.
void update_check_loop(const std::function<std::optional<std::string>()>& check,
                       const std::function<void(const std::string& version)>& announce,
                       const std::function<bool(std::chrono::seconds)>& sleep);

}  // namespace teskal::ui::desktop
