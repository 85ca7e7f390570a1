#include "platform/authenticode/digest_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/authenticode/codesign.hpp"

namespace teskal::platform::codesign {
namespace {

std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::chrono::nanoseconds wall_clock() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return std::chrono::nanoseconds(ns(t));
}

}  // namespace

DigestCache::DigestCache(Clock now) : now_(now ? std::move(now) : Clock(&wall_clock)) {}

Result<DigestCache::Digest, Error> DigestCache::digest(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(Error("cannot open " + file.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(Error("cannot read " + file.string()));
  auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  Identity identity{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.identity == identity) return it->second.digest;
  }
  auto quiet = now_() - std::chrono::nanoseconds(identity.ctime_ns) >= kQuiet;
  auto d = fd_digest(fd, file);
  std::lock_guard lock(mutex_);
  ++files_read_;
  if (!d) return d;
  if (quiet) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = Entry{identity, *d};
  } else {
    entries_.erase(key);
  }
  return d;
}

std::size_t DigestCache::files_read() const {
  std::lock_guard lock(mutex_);
  return files_read_;
}

DigestCache& program_digests() {
  static DigestCache cache;
  return cache;
}

}  // namespace teskal::platform::codesign
