// teskal-rpc: a small client of the service's control pipe, for end-to-end tests and the demo.
//
//   teskal-rpc call METHOD [PARAMS-JSON]   one request; prints the response line
//   teskal-rpc watch SECONDS               subscribes; prints each notification line for SECONDS
//   teskal-rpc raw LINE                    sends LINE as it is; prints every line until the pipe closes
//
// Exit status: 0 when a result came back, 2 for an error response, 1 when the pipe failed.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/pipe/named_pipe.hpp"

namespace p = teskal::platform;

namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\TESKALRPC";

std::optional<p::PipeClient> open_pipe() {
  for (int i = 0; i < 40; ++i) {
    auto c = p::CreateFileW(kPipe, 0xC0000000, 0, p::OPEN_EXISTING, p::SECURITY_SQOS_PRESENT | p::SECURITY_IDENTIFICATION);
    if (c) return std::move(*c);
    if (c.error() != p::ERROR_PIPE_BUSY && c.error() != p::ERROR_FILE_NOT_FOUND) {
      std::fprintf(stderr, "teskal-rpc: cannot open the pipe: %u\n", c.error());
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "teskal-rpc: the pipe stayed unavailable\n");
  return std::nullopt;
}

bool send_line(p::PipeClient& c, const std::string& line) {
  std::string data = line + "\n";
  return c.write_all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}).ok();
}

// One line, or nothing when the pipe closed or `deadline` passed.
std::optional<std::string> read_line(p::PipeClient& c, std::string& buf,
                                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{c.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    std::uint8_t tmp[65536];
    auto n = c.read(tmp);
    if (!n || *n == 0) return std::nullopt;
    buf.append(reinterpret_cast<const char*>(tmp), *n);
  }
}

std::string request(const std::string& method, const char* params) {
  std::string r = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\"";
  if (params) r += std::string(",\"params\":") + params;
  return r + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (cmd == "call" && argc >= 3) {
    auto c = open_pipe();
    if (!c || !send_line(*c, request(argv[2], argc > 3 ? argv[3] : nullptr))) return 1;
    std::string buf;
    while (auto line = read_line(*c, buf, deadline)) {
      if (line->find("\"id\"") == std::string::npos) continue;  // a notification
      std::printf("%s\n", line->c_str());
      return line->find("\"error\"") != std::string::npos ? 2 : 0;
    }
    std::fprintf(stderr, "teskal-rpc: no response\n");
    return 1;
  }
  if (cmd == "watch" && argc >= 3) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    auto c = open_pipe();
    if (!c || !send_line(*c, request("subscribe", nullptr))) return 1;
    std::string buf;
    while (auto line = read_line(*c, buf, until)) {
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  if (cmd == "raw" && argc >= 3) {
    auto c = open_pipe();
    if (!c || !send_line(*c, argv[2])) return 1;
    std::string buf;
    while (auto line = read_line(*c, buf, deadline)) std::printf("%s\n", line->c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: teskal-rpc call METHOD [PARAMS] | watch SECONDS | raw LINE\n");
  return 64;
}
