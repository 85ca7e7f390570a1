#pragma once
// The digests of the programs the machine checks, kept while each file stays as it was hashed, as Windows
// keeps a file's verified signing level. The service checks the program of every pipe client, so without
// this every command of the desktop program would read the whole program again.
//
// An entry is kept only for a file that had been left alone for a while when it was hashed: a change made in
// the same tick of the file system's clock as the hashing could otherwise leave size, times and inode as they
// were. Any later change moves the change time past the one recorded, and the file is read again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::platform::codesign {

class DigestCache {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  using Clock = std::function<std::chrono::nanoseconds()>;  // the wall clock, as file times are kept

  static constexpr std::chrono::seconds kQuiet{2};
  static constexpr std::size_t kMaxEntries = 64;

  explicit DigestCache(Clock now = {});

  // SHA-256 of the file's contents.
  Result<Digest, Error> digest(const std::filesystem::path& file);
  // How many times a file was read to be hashed (the others were answered from memory).
  std::size_t files_read() const;

 private:
  struct Identity {
    std::uint64_t size;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    Digest digest;
  };

  Clock now_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> entries_;  // by device and inode
  std::size_t files_read_ = 0;
};

// The machine's one cache, used by the signature checks.
DigestCache& program_digests();

}  // namespace teskal::platform::codesign
