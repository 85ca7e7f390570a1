#include "tools/wg/wg_go.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/encoding.hpp"
#include "tools/testing/netns.hpp"

extern char** environ;

namespace teskal::testing {
namespace {

std::atomic<int> g_counter{0};

bool on_path(const char* name) {
  return run({"sh", "-c", std::string("command -v ") + name}).exit_code == 0;
}

}  // namespace

bool wireguard_go_available() { return can_use_netns() && on_path("wireguard-go") && on_path("wg"); }

std::vector<std::string> WgGoPeer::in_ns(std::vector<std::string> argv) const {
  if (options_.netns.empty()) return argv;
  std::vector<std::string> out{"ip", "netns", "exec", options_.netns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

WgGoPeer::WgGoPeer(Options options) : options_(std::move(options)) {
  // Interface names are at most 15 characters; the control socket under /var/run/wireguard is named after
  // the interface and shared by every namespace, so names are unique per process.
  ifname_ = "tkwg" + std::to_string(::getpid() % 100000) + "x" + std::to_string(g_counter++);
  log_path_ = "/tmp/" + ifname_ + ".log";

  auto argv = in_ns({"wireguard-go", "-f", ifname_});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> env_store{"LOG_LEVEL=verbose"};
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  envp.push_back(env_store[0].data());
  envp.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start wireguard-go");
  try {
    configure();
  } catch (...) {
    stop();
    throw;
  }
}

void WgGoPeer::configure() {
  // It is ready once its control socket exists.
  const std::string sock = "/var/run/wireguard/" + ifname_ + ".sock";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st {};
  while (::stat(sock.c_str(), &st) != 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("wireguard-go exited:\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("wireguard-go did not start:\n" + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // wg reads the private key from a file only.
  std::string key_path = "/tmp/" + ifname_ + ".key";
  {
    int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + key_path);
    auto text = base64_encode(options_.private_key.span()) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    secure_zero(text.data(), text.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + key_path);
  }
  std::vector<std::string> set{"wg", "set", ifname_, "private-key", key_path};
  if (options_.listen_port) set.insert(set.end(), {"listen-port", std::to_string(*options_.listen_port)});
  set.insert(set.end(), {"peer", base64_encode(options_.peer_public), "allowed-ips", options_.allowed_ips});
  if (options_.endpoint) set.insert(set.end(), {"endpoint", options_.endpoint->to_string()});
  if (options_.persistent_keepalive)
    set.insert(set.end(), {"persistent-keepalive", std::to_string(options_.persistent_keepalive)});
  auto r = run(in_ns(set));
  ::unlink(key_path.c_str());
  if (r.exit_code != 0) throw std::runtime_error("wg set failed: " + r.output);
  run_ok(in_ns({"ip", "addr", "add", options_.address, "dev", ifname_}));
  run_ok(in_ns({"ip", "link", "set", ifname_, "up"}));
}

WgGoPeer::~WgGoPeer() { stop(); }

void WgGoPeer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  ::unlink(log_path_.c_str());
  ::unlink(("/var/run/wireguard/" + ifname_ + ".sock").c_str());
}

std::string WgGoPeer::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WgGoPeer::show() const { return run(in_ns({"wg", "show", ifname_})).output; }

}  // namespace teskal::testing
