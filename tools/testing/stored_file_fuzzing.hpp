#pragma once
// For fuzzers of the files the platform stand-ins keep: a private platform root for the process, and the
// writing and reading of one stored file. What every such fuzzer checks: a file that cannot be read gets a
// clear error and is left exactly as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/base/platform.hpp"

namespace teskal::testing::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Made once per process in the temporary folder ($TMPDIR: the fuzz suite gives each fuzzer its own and removes
// it afterwards); every stand-in of this process keeps its files below it.
inline const std::filesystem::path& private_root() {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-fuzz-XXXXXX").string();
    std::filesystem::path p = ::mkdtemp(tmpl.data());
    platform::set_root_for_tests(p / "platform");
    return p;
  }();
  return root;
}

// Replaces `path` with `bytes`, owned by this user, mode `mode`.
inline void put_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace teskal::testing::fuzzing
