#include "platform/scm/wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace teskal::platform::scm::wire {

LineSocket& LineSocket::operator=(LineSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    eof_ = o.eof_;
    o.fd_ = -1;
  }
  return *this;
}

LineSocket::~LineSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LineSocket> LineSocket::connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return LineSocket(fd);
}

bool LineSocket::send_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> LineSocket::read_line(int timeout_ms) {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (buf_.size() > (1 << 20)) {
      eof_ = true;
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) eof_ = true;
    if (r <= 0) return std::nullopt;
    char tmp[4096];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return std::nullopt;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

Result<json::Document, DWORD> call(const std::string& request) {
  auto s = LineSocket::connect(socket_path());
  if (!s || !s->send_line(request)) return err(RPC_S_SERVER_UNAVAILABLE);
  auto line = s->read_line(30000);
  if (!line) return err(RPC_S_SERVER_UNAVAILABLE);
  auto doc = json::parse(*line);
  if (!doc || !doc->root().is_object()) return err(RPC_S_SERVER_UNAVAILABLE);
  if (auto e = doc->root().find("error"); e && e->kind() == json::Kind::Uint)
    return err(static_cast<DWORD>(e->as_uint()));
  return std::move(*doc);
}

std::string status_json(const ServiceStatus& s) {
  json::Writer w;
  w.begin_object()
      .member("type", s.service_type)
      .member("state", s.current_state)
      .member("accepted", s.controls_accepted)
      .member("exit", s.win32_exit_code)
      .member("specific", s.service_specific_exit_code)
      .member("checkpoint", s.check_point)
      .member("wait_hint", s.wait_hint)
      .end_object();
  return std::move(w).str();
}

std::optional<ServiceStatus> parse_status(json::Value v) {
  if (!v.is_object()) return std::nullopt;
  auto get = [&](std::string_view k) -> DWORD {
    auto m = v.find(k);
    return m && m->kind() == json::Kind::Uint ? static_cast<DWORD>(m->as_uint()) : 0;
  };
  return ServiceStatus{get("type"), get("state"), get("accepted"), get("exit"), get("specific"), get("checkpoint"),
                       get("wait_hint")};
}

}  // namespace teskal::platform::scm::wire
