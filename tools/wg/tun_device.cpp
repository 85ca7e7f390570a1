#include "tools/wg/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "platform/base/process.hpp"

namespace teskal::testing {
namespace {

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = platform::run_process(args);
  if (!r || r->exit_code != 0) {
    std::cerr << "ip failed: " << (r ? r->output : r.error().message) << "\n";
    return false;
  }
  return true;
}

}  // namespace

int open_tun_device(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool bring_up_tun(const std::string& name, const std::string& address, const std::string& mtu) {
  std::ofstream f("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
  f << "1\n";
  f.flush();
  if (!f) {
    std::cerr << "cannot turn off IPv6 on " << name << "\n";
    return false;
  }
  return ip({"addr", "add", address, "dev", name}) && ip({"link", "set", name, "mtu", mtu, "up"});
}

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}
}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop() {
  const sigset_t set = stop_signals();
  int sig = 0;
  sigwait(&set, &sig);
  return sig == SIGUSR1 ? 1 : 0;
}

std::string read_key_file(const std::string& path) {
  std::string line;
  std::ifstream in(path);
  std::getline(in, line);
  return line;
}

void fail_and_stop(const std::string& why) {
  std::cerr << why << std::endl;
  ::kill(::getpid(), SIGUSR1);
}

}  // namespace teskal::testing
