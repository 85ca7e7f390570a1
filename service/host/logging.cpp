#include "service/host/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace teskal::service::logging {

bool keep(log::Level level, std::string_view target) {
  if (level < log::Level::Info) return false;
  return target.starts_with("teskal_service") || target.starts_with("teskal_core");
}

namespace {

std::string timestamp(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long micros = static_cast<long>(us % 1'000'000);
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::tm tm{};
  if (!::gmtime_r(&secs, &tm)) return "<unknown time>";
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return "<unknown time>";
  return buf;
}

// Control characters never reach the file as they are, so no value can start a line of its own.
void append_plain(std::string& out, std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        }
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void append_quoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      append_plain(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point t, const log::Event& e) {
  static constexpr const char* kLevels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  std::string out = timestamp(t);
  out += ' ';
  out += kLevels[static_cast<int>(e.level)];
  out += ' ';
  out += e.target;
  out += ": ";
  append_plain(out, e.message);
  for (const auto& f : e.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    if (f.quoted) {
      append_quoted(out, f.value);
    } else {
      append_plain(out, f.value);
    }
  }
  out += '\n';
  return out;
}

RotatingLog::~RotatingLog() { close(); }

void RotatingLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void, Error> RotatingLog::open(bool truncate) {
  close();
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0) return err(Error(std::string(std::strerror(errno))));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto e = Error(std::string(std::strerror(errno)));
    ::close(fd);
    return err(e);
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return ok_v;
}

std::filesystem::path RotatingLog::rotated_path(int n) const { return path_.string() + "." + std::to_string(n); }

Result<std::size_t, Error> RotatingLog::write(std::string_view bytes) {
  std::uint64_t grown = size_ + bytes.size() < size_ ? UINT64_MAX : size_ + bytes.size();
  if (size_ > 0 && grown > max_bytes_) {
    close();
    std::error_code ec;
    std::filesystem::remove(rotated_path(kKeep), ec);
    bool ok = true;
    for (int n = kKeep; n >= 2 && ok; --n) {
      if (std::filesystem::exists(rotated_path(n - 1), ec)) {
        std::filesystem::rename(rotated_path(n - 1), rotated_path(n), ec);
        ok = !ec;
      }
    }
    if (ok) {
      std::filesystem::rename(path_, rotated_path(1), ec);
      ok = !ec;
    }
    if (ok) ok = open(true).ok();
    if (!ok && fd_ < 0) {
      auto r = open(false);
      if (!r) return err(r.error());
    }
  }
  if (fd_ < 0) return err(Error("log file not open"));
  auto n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return err(Error(std::string(std::strerror(errno))));
  auto written = static_cast<std::uint64_t>(n);
  size_ = size_ + written < size_ ? UINT64_MAX : size_ + written;
  return static_cast<std::size_t>(n);
}

void ConsoleSink::write(const log::Event& e) {
  auto line = format_line(std::chrono::system_clock::now(), e);
  // One write call per line keeps lines whole when threads log at once.
  (void)!::write(2, line.data(), line.size());
}

void FileSink::write(const log::Event& e) {
  auto line = format_line(std::chrono::system_clock::now(), e);
  std::lock_guard lock(mu_);
  if (auto r = log_.write(line); !r) {
    // Nowhere visible to report to in service mode; standard error is the sink's own channel.
    std::fprintf(stderr, "teskal-service: log write failed: %s\n", r.error().message.c_str());
  }
}

namespace {
std::atomic<bool> g_installed{false};
}

Result<void, Error> init_console() {
  if (g_installed.exchange(true)) return err(Error("a log sink is already installed"));
  log::set_sink(std::make_shared<ConsoleSink>());
  return ok_v;
}

Result<void, Error> init_file(const std::filesystem::path& state_dir) {
  if (g_installed.load()) return err(Error("a log sink is already installed"));
  auto dir = state_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(Error(ec.message()));
  auto sink = std::make_shared<FileSink>(dir / "service.log");
  if (auto r = sink->open(); !r) return err(r.error());
  if (g_installed.exchange(true)) return err(Error("a log sink is already installed"));
  log::set_sink(std::move(sink));
  return ok_v;
}

}  // namespace teskal::service::logging
