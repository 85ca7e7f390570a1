#pragma once
// The service's log: a fixed filter (INFO and above of teskal_service and teskal_core), one line per event,
// to standard error in console mode or to state/logs/service.log, rotated at 4 MiB into three older copies.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/result.hpp"

namespace teskal::service::logging {

// Whether the service keeps an event of this level and target.
bool keep(log::Level level, std::string_view target);

// "2025-03-01T08:05:09.000123Z  INFO target: message name=value ...\n"
std::string format_line(std::chrono::system_clock::time_point t, const log::Event& e);

class RotatingLog {
 public:
  static constexpr std::uint64_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr int kKeep = 3;

  explicit RotatingLog(std::filesystem::path path, std::uint64_t max_bytes = kMaxBytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  Result<void, Error> open(bool truncate);
  std::filesystem::path rotated_path(int n) const;
  // Writes one formatted event, rotating first when it would push the file past the limit.
  Result<std::size_t, Error> write(std::string_view bytes);
  std::uint64_t size() const { return size_; }

 private:
  void close();
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

class ConsoleSink final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override { return keep(level, target); }
  void write(const log::Event& e) override;
};

class FileSink final : public log::Sink {
 public:
  explicit FileSink(std::filesystem::path path) : log_(std::move(path)) {}
  Result<void, Error> open() { return log_.open(false); }
  bool enabled(log::Level level, std::string_view target) const override { return keep(level, target); }
  void write(const log::Event& e) override;

 private:
  std::mutex mu_;
  RotatingLog log_;
};

// One sink per process: a second installation fails and changes nothing.
Result<void, Error> init_console();
Result<void, Error> init_file(const std::filesystem::path& state_dir);

}  // namespace teskal::service::logging
