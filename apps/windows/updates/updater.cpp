/*
 * Checks for and installs updates. Updater::build validates the settings and decodes the public
 * key. Updater::check asks each endpoint in turn for a manifest and compares versions.
 * Updater::install downloads the installer, verifies its minisign signature and trusted comment,
 * writes it into a fresh private folder, and launches it. check_for_update and install_update each
 * build an updater and run check first, differing only in the failure code they pass down. Network
 * and process start go through the injected UpdaterIo, while staging uses POSIX file calls
 * directly.
 */
#include "apps/windows/updates/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/windows/updates/version_order.hpp"
#include "common/encoding.hpp"

namespace teskal::ui::desktop {

namespace {

constexpr std::string_view kAcceptManifest = "application/json";
constexpr std::string_view kAcceptInstaller = "application/octet-stream";
constexpr std::string_view kInstallMode = "passive";
constexpr std::string_view kPassiveSwitch = "/passive";
// The fixed file name inside the private folder; uniqueness comes from the folder, not the name.
constexpr std::string_view kInstallerName = "teskal-setup.exe";

UpdateFailure failure(std::string_view code, std::string reason) { return {std::string(code), std::move(reason)}; }

// The HTTPS client takes nothing else, so an endpoint it would refuse makes no updater.
bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && url.starts_with(kScheme);
}

// The installer's kind from the address's path: only ".exe" installers are shipped.
bool is_exe_address(std::string_view url) {
  auto end = url.find_first_of("?#");
  auto path = url.substr(0, end);
  if (path.size() < 4) return false;
  auto ext = path.substr(path.size() - 4);
  std::string lower(ext);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == ".exe";
}

std::string errno_text(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// dev and ino are taken from the written file's descriptor so still_staged can tell whether the
// same file is still at that path.
struct StagedInstaller {
  std::filesystem::path dir;
  std::filesystem::path file;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Return values are ignored. rmdir only succeeds once the folder is empty, so unlinking the file
// comes first.
void remove_staged(const StagedInstaller& s) {
  ::unlink(s.file.c_str());
  ::rmdir(s.dir.c_str());
}

// A fresh folder only this user can enter, and in it a file created exclusively (never an existing one or
// a link), written whole and flushed.
Result<StagedInstaller, std::string> stage_installer(const std::filesystem::path& root, std::string_view bytes) {
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700, which is why tmpl
  // must be a writable buffer.
  std::string tmpl = (root / "teskal-update.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return err(errno_text("mkdtemp", root));
  StagedInstaller s;
  s.dir = tmpl;
  s.file = s.dir / kInstallerName;
  // O_CREAT with O_EXCL fails if anything already has the name, and O_NOFOLLOW refuses a symbolic
  // link. The process umask may narrow 0700 further.
  int fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    auto e = errno_text("create", s.file);
    ::rmdir(s.dir.c_str());
    return err(std::move(e));
  }
  std::size_t done = 0;
  std::string failed;
  // write may store fewer bytes than asked, so the loop resumes at done. EINTR retries; a zero
  // return counts as failure, which keeps the loop from spinning.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = errno_text("write", s.file);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Steps after the first failure are skipped, but close always runs so the descriptor is never
  // leaked. fsync precedes fstat so the identity is read after the bytes are on disk.
  struct stat st {};
  if (failed.empty() && ::fsync(fd) != 0) failed = errno_text("fsync", s.file);
  if (failed.empty() && ::fstat(fd, &st) != 0) failed = errno_text("fstat", s.file);
  if (::close(fd) != 0 && failed.empty()) failed = errno_text("close", s.file);
  if (!failed.empty()) {
    remove_staged(s);
    return err(std::move(failed));
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  return s;
}

// The file about to start is still the one written: same inode, ours, not writable by others, in our
// private folder.
bool still_staged(const StagedInstaller& s) {
  // lstat does not follow links, so a link put in place of the file or folder fails the S_ISREG or
  // S_ISDIR test. Masks 077 and 022 require no access for others on the folder and no group or
  // other write on the file.
  struct stat d {}, f {};
  if (::lstat(s.dir.c_str(), &d) != 0 || ::lstat(s.file.c_str(), &f) != 0) return false;
  return S_ISDIR(d.st_mode) && d.st_uid == ::geteuid() && (d.st_mode & 077) == 0 && S_ISREG(f.st_mode) &&
         f.st_uid == ::geteuid() && (f.st_mode & 022) == 0 && f.st_dev == s.dev && f.st_ino == s.ino;
}

}  // namespace

// For "file:teskal-setup.exe version:0.1.3" and "0.1.3", one field names a version and it matches,
// so the result is true. Two "version:" fields give false even if both match; empty fields from
// repeated separators are skipped.
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kField = "version:";
  int named = 0;
  bool match = false;
  while (!comment.empty()) {
    auto sep = comment.find_first_of("\t ");
    auto field = comment.substr(0, sep);
    if (field.starts_with(kField)) {
      ++named;
      match = field.substr(kField.size()) == version;
    }
    if (sep == std::string_view::npos) break;
    comment.remove_prefix(sep + 1);
  }
  // match holds the comparison of the last "version:" field, which is the only one when named is
  // 1.
  return named == 1 && match;
}

// For mode "passive" and program arguments {"-x"} the result is {file, "/passive", "--", "-x"}.
// Any other mode omits the switch, although build accepts only "passive".
std::vector<std::string> installer_arguments(const std::filesystem::path& file, std::string_view install_mode,
                                             std::span<const std::string> program_args) {
  std::vector<std::string> argv{file.string()};
  if (install_mode == kInstallMode) argv.emplace_back(kPassiveSwitch);
  argv.emplace_back("--");
  argv.insert(argv.end(), program_args.begin(), program_args.end());
  return argv;
}

// Settings are checked before the key is decoded, so the cheaper errors are reported first. Every
// rejection carries the caller's error_code.
Result<Updater, UpdateFailure> Updater::build(const UpdateConfig& config, UpdaterIo io, std::string_view error_code) {
  if (config.endpoints.empty()) return err(failure(error_code, "no update endpoint"));
  for (const auto& e : config.endpoints)
    if (!is_https(e)) return err(failure(error_code, "update endpoint is not https: " + e));
  if (config.install_mode != kInstallMode) return err(failure(error_code, "unknown install mode " + config.install_mode));
  if (!parse_semantic_version(config.running_version))
    return err(failure(error_code, "running version is not a semantic version"));
  if (!io.fetch || !io.launch) return err(failure(error_code, "updater without a client"));
  // The configured key is base64 of a whole minisign key file, which is then parsed into the key.
  auto file = base64_decode(config.pubkey);
  if (!file) return err(failure(error_code, "update key is not base64"));
  auto key = parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!key) return err(failure(error_code, std::string(display(key.error()))));
  return Updater(config, std::move(io), *key);
}

// A transport error, a non-2xx status, a cut-off body or an unreadable manifest only adds to
// reasons and moves to the next endpoint. The first readable manifest decides the result, and
// later endpoints are not asked.
Result<std::optional<PendingUpdate>, UpdateFailure> Updater::check(std::string_view error_code) const {
  std::string reasons;
  for (const auto& endpoint : config_.endpoints) {
    auto reply = io_.fetch(FetchRequest{endpoint, kAcceptManifest, io_.limits.manifest_bytes, io_.limits.manifest_time});
    if (!reply) {
      reasons += endpoint + ": " + reply.error() + "; ";
      continue;
    }
    // A 204 means no update is offered, and the mirror is not asked.
    if (reply->status == 204) return std::optional<PendingUpdate>();
    if (reply->status < 200 || reply->status > 299) {
      reasons += endpoint + ": status " + std::to_string(reply->status) + "; ";
      continue;
    }
    if (!reply->complete) {
      reasons += endpoint + ": manifest not read whole; ";
      continue;
    }
    auto manifest = parse_update_manifest(reply->body);
    if (!manifest) {
      reasons += endpoint + ": " + manifest.error() + "; ";
      continue;
    }
    if (!is_newer_version(manifest->version, config_.running_version)) return std::optional<PendingUpdate>();
    // A newer release without a Windows entry is a failure rather than "no update", and no mirror
    // is consulted.
    if (!manifest->windows)
      return err(failure(error_code, "manifest " + manifest->version + " has no " + std::string(kUpdatePlatform) + " entry"));
    return std::optional<PendingUpdate>(PendingUpdate{manifest->version, *manifest->windows});
  }
  // All endpoints failed; reasons lists each one as "address: why; " in order.
  return err(failure(error_code, "no manifest: " + reasons));
}

// The steps run from cheapest to costliest, and each failure returns before later steps. The
// staged files are removed if the start cannot happen.
Result<void, UpdateFailure> Updater::install(const PendingUpdate& update, std::span<const std::string> program_args) const {
  auto fail = [](std::string reason) { return err(failure(kUpdateFailed, std::move(reason))); };
  if (!is_exe_address(update.entry.url)) return fail("the installer is not an .exe: " + update.entry.url);
  // The signature is read before anything is downloaded, so a malformed one costs no transfer.
  auto sig_file = base64_decode(update.entry.signature);
  if (!sig_file) return fail("signature is not base64");
  std::string_view sig_text(reinterpret_cast<const char*>(sig_file->data()), sig_file->size());

  auto reply = io_.fetch(FetchRequest{update.entry.url, kAcceptInstaller, io_.limits.installer_bytes, io_.limits.download_time});
  if (!reply) return fail("download: " + reply.error());
  if (reply->status < 200 || reply->status > 299) return fail("download: status " + std::to_string(reply->status));
  if (!reply->complete) return fail("download: not read whole");

  // Verification yields the trusted comment, which is checked against the offered version next.
  auto comment = verify_minisign(key_, sig_text, as_bytes(reply->body));
  if (!comment) return fail(std::string(display(comment.error())));
  // A validly signed older installer must not pass under a newer number.
  if (!trusted_comment_names_version(*comment, update.version))
    return fail("trusted comment does not name version " + update.version + ": " + *comment);

  auto staged = stage_installer(io_.staging_root, reply->body);
  if (!staged) return fail(std::move(staged).error());
  // Checked immediately before launch, so a file swapped between staging and start is not run.
  if (!still_staged(*staged)) {
    remove_staged(*staged);
    return fail("the staged installer changed before its start");
  }
  auto started = io_.launch(staged->file, installer_arguments(staged->file, config_.install_mode, program_args));
  if (!started) {
    remove_staged(*staged);
    return fail("start: " + started.error().message);
  }
  return ok_v;
}

Result<std::optional<std::string>, UpdateFailure> check_for_update(const UpdateConfig& config, const UpdaterIo& io) {
  // check_for_update reports every failure, including build errors, as "update_unavailable".
  auto updater = Updater::build(config, io, kUpdateUnavailable);
  if (!updater) return err(std::move(updater).error());
  auto found = updater->check(kUpdateUnavailable);
  if (!found) return err(std::move(found).error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->version);
}

Result<void, UpdateFailure> install_update(const UpdateConfig& config, const UpdaterIo& io,
                                           std::span<const std::string> program_args) {
  // install_update labels build and check failures "update_failed", no offer as "update_none", and
  // install's own failures as "update_failed".
  auto updater = Updater::build(config, io, kUpdateFailed);
  if (!updater) return err(std::move(updater).error());
  auto found = updater->check(kUpdateFailed);
  if (!found) return err(std::move(found).error());
  if (!*found) return err(failure(kUpdateNone, "no update offered"));
  return updater->install(**found, program_args);
}

// Holds no state between rounds; a check returning none, for any reason, just waits for the next
// interval.
void update_check_loop(const std::function<std::optional<std::string>()>& check,
                       const std::function<void(const std::string& version)>& announce,
                       const std::function<bool(std::chrono::seconds)>& sleep) {
  if (!sleep(kFirstUpdateCheckDelay)) return;
  for (;;) {
    if (auto version = check()) announce(*version);
    if (!sleep(kUpdateCheckInterval)) return;
  }
}

}  // namespace teskal::ui::desktop
