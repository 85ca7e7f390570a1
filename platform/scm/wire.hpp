#pragma once
// Line-oriented JSON messages between the manager and its callers.

#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/scm/scm.hpp"

namespace teskal::platform::scm::wire {

// A blocking connection carrying one JSON object per line.
class LineSocket {
 public:
  explicit LineSocket(int fd = -1) : fd_(fd) {}
  LineSocket(LineSocket&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), eof_(o.eof_) { o.fd_ = -1; }
  LineSocket& operator=(LineSocket&& o) noexcept;
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;
  ~LineSocket();

  static std::optional<LineSocket> connect(const std::string& path);
  bool send_line(const std::string& line);
  // One line without its "\n"; nothing on end of stream or error (or after `timeout_ms` when >= 0).
  std::optional<std::string> read_line(int timeout_ms = -1);
  int fd() const { return fd_; }
  // The peer closed the connection (or it failed).
  bool eof() const { return eof_; }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// One request and its answer; RPC_S_SERVER_UNAVAILABLE when the manager is not there.
Result<json::Document, DWORD> call(const std::string& request);

std::string status_json(const ServiceStatus& s);
std::optional<ServiceStatus> parse_status(json::Value v);

}  // namespace teskal::platform::scm::wire
