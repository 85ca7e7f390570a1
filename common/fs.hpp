#pragma once
// Files the system writes: written to a temporary file in the same folder, flushed to disk, then renamed
// over the target, so a crash leaves either the old file or the new one, never half of one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::fs {

// Writes `bytes` to `path` atomically with the given permission bits (applied before the rename).
Result<void, Error> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 unsigned mode = 0600);
Result<void, Error> write_atomic(const std::filesystem::path& path, std::string_view text, unsigned mode = 0600);

// Reads a whole file, refusing one larger than `max_bytes`. A missing file is an error whose `missing` flag is set.
struct ReadError {
  Error error;
  bool missing = false;
};
Result<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// An exclusive advisory lock (flock) on a lock file, held for the life of the object.
class FileLock {
 public:
  static Result<FileLock, Error> acquire(const std::filesystem::path& lock_path);
  // Without waiting: none when another holder has it.
  static Result<std::optional<FileLock>, Error> try_acquire(const std::filesystem::path& lock_path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace teskal::fs
