#include "tools/relay/test_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/testing/netns.hpp"

extern char** environ;

namespace teskal::relay {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace

TestCa::TestCa(std::vector<std::string> alt_names) {
  char tmpl[] = "/tmp/teskal-ca-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  testing::run_ok({"openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:prime256v1",
                   "-nodes",
                   "-keyout",
                   dir_ + "/ca.key",
                   "-out",
                   ca_cert(),
                   "-subj",
                   "/CN=Teskal Test CA",
                   "-days",
                   "2",
                   "-addext",
                   "basicConstraints=critical,CA:TRUE",
                   "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"});
  issue("server", alt_names);
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestCa::ca_pem() const { return read_text(ca_cert()); }

void TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
  const std::string base = dir_ + "/" + name;
  testing::run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name, "-addext",
                   "subjectAltName=" + join(alt_names, ","), "-addext", "extendedKeyUsage=serverAuth"});
  testing::run_ok({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_cert(), "-CAkey", dir_ + "/ca.key",
                   "-CAcreateserial", "-out", base + ".crt", "-days", "2", "-copy_extensions", "copyall"});
}

PeerProcess::PeerProcess(std::vector<std::string> argv) {
  char tmpl[] = "/tmp/teskal-peer-XXXXXX";
  int log_fd = ::mkstemp(tmpl);
  if (log_fd < 0) throw std::runtime_error("mkstemp failed");
  log_ = tmpl;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stdin_fd_ = in[1];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(log_fd);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  ::unlink(log_.c_str());
}

std::string PeerProcess::output() const { return read_text(log_); }

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::uint8_t> icmp_echo(const IpAddr& src, const IpAddr& dst, std::uint16_t seq) {
  std::vector<std::uint8_t> p(28 + 16, 0);
  auto sum = [](const std::uint8_t* d, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) s += std::uint32_t{d[i]} << 8 | d[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
  };
  p[0] = 0x45;
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  std::copy_n(src.data(), 4, p.begin() + 12);
  std::copy_n(dst.data(), 4, p.begin() + 16);
  auto h = sum(p.data(), 20);
  p[10] = h >> 8;
  p[11] = h & 0xff;
  p[20] = 8;
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  for (int i = 0; i < 16; ++i) p[28 + i] = static_cast<std::uint8_t>(i);
  auto c = sum(p.data() + 20, p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}


}  // namespace teskal::relay
