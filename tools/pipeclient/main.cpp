// A pipe client for tests and by hand:
//   teskal_pipe_client [--uid N] [--wait] [--name \\.\pipe\NAME] relay|open|create|hold
// relay   connects and copies standard input to the pipe and the pipe to standard output; the end of standard
//         input half-closes the connection, the end of the pipe ends the program
// open    connects, prints "ok <server pid>" (or "error <code>"), then "closed" once the server hangs up
// create  tries to create the first server instance: "ok" or "error <code>"
// hold    creates the first server instance, prints "ready" and keeps it until standard input ends
// --uid   drops root to that user first; --wait reads one line from standard input before acting.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pipe/named_pipe.hpp"

using namespace teskal::platform;

namespace {

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool write_fd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    auto w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int relay(PipeClient& c) {
  int pipe_fd = c.native_handle();
  bool in_open = true;
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{pipe_fd, POLLIN, 0}, {in_open ? 0 : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) {
      auto n = c.read({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
      if (!n || *n == 0) return 0;
      if (!write_fd(1, buf, *n)) return 1;
    }
    if (in_open && p[1].revents) {
      auto n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        in_open = false;
        ::shutdown(pipe_fd, SHUT_WR);
      } else if (!c.write_all({reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)})) {
        in_open = false;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "\\\\.\\pipe\\TESKALRPC";
  std::string mode = "relay";
  long uid = -1;
  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--uid" && i + 1 < argc) {
      uid = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--wait") {
      wait = true;
    } else {
      mode = a;
    }
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (uid >= 0) {
    auto u = static_cast<uid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(u) != 0 || ::setuid(u) != 0) {
      std::printf("error setuid\n");
      return 2;
    }
  }
  if (wait) {
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  auto wname = widen(name);
  if (mode == "create" || mode == "hold") {
    auto inst = CreateNamedPipeW(wname, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (!inst) {
      std::printf("error %u\n", inst.error());
      return 2;
    }
    if (mode == "create") {
      std::printf("ok\n");
      return 0;
    }
    std::printf("ready\n");
    char c;
    while (::read(0, &c, 1) == 1) {
    }
    return 0;
  }
  auto c = CreateFileW(wname, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
  if (!c) {
    std::printf("error %u\n", c.error());
    return 2;
  }
  if (mode == "open") {
    auto server = GetNamedPipeServerProcessId(*c);
    std::printf("ok %u\n", server ? *server : 0u);
    std::uint8_t b[256];
    for (;;) {
      auto n = c->read(b);
      if (!n || *n == 0) break;
    }
    std::printf("closed\n");
    return 0;
  }
  return relay(*c);
}
