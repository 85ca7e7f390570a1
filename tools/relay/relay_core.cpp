#include "tools/relay/relay_core.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tools/testing/netns.hpp"
#include "transport/masque/connect_ip_request.hpp"

namespace teskal::relay {

namespace {

// Creates the TUN device inside the named namespace: a helper thread enters it, so the caller stays where
// it is, and the device stays in that namespace.
int open_tun_in(const std::string& netns, const std::string& name) {
  int fd = -1;
  std::string error;
  std::thread t([&] {
    const std::string path = "/var/run/netns/" + netns;
    int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      error = "cannot enter " + path;
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open /dev/net/tun";
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      error = "TUNSETIFF failed";
      ::close(fd);
      fd = -1;
    }
  });
  t.join();
  if (fd < 0) throw std::runtime_error(error);
  return fd;
}

std::optional<IpAddr> destination(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) return IpAddr::v4({p[16], p[17], p[18], p[19]});
  if (version == 6 && p.size() >= 40) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), p.data() + 24, 16);
    return IpAddr::v6(a);
  }
  return std::nullopt;
}

// The address with the given last byte in the tunnel device's network (a /24 or a /120).
IpAddr host_in(const IpNetwork& net, std::uint32_t host) {
  auto raw = net.addr.raw();
  raw[net.addr.size() - 1] = static_cast<std::uint8_t>(host);
  if (net.addr.is_v4()) return IpAddr::v4({raw[0], raw[1], raw[2], raw[3]});
  return IpAddr::v6(raw);
}

}  // namespace

RelayCore::RelayCore(Options options) : options_(std::move(options)) {
  if (options_.forward != Forward::Tun) return;
  tun_fd_ = open_tun_in(options_.tun_netns, options_.tun_name);
  const auto& ns = options_.tun_netns;
  const auto& dev = options_.tun_name;
  testing::run_ok({"ip", "-n", ns, "addr", "add", options_.tun_v4.to_string(), "dev", dev});
  testing::run_ok({"ip", "-n", ns, "-6", "addr", "add", options_.tun_v6.to_string(), "dev", dev, "nodad"});
  testing::run_ok({"ip", "-n", ns, "link", "set", dev, "up"});
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  tun_thread_ = std::thread([this] { tun_loop(); });
}

RelayCore::~RelayCore() {
  if (tun_thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    tun_thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (tun_fd_ >= 0) ::close(tun_fd_);
}

void RelayCore::tun_loop() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const ssize_t n = ::read(tun_fd_, buf.data(), buf.size());
    if (n > 0) route({buf.data(), static_cast<std::size_t>(n)}, nullptr);
  }
}

unsigned RelayCore::admit(std::string_view protocol, std::string_view path,
                          std::optional<std::string_view> token) const {
  if (protocol != "connect-ip" || path != transport::masque::connect_ip_path()) return 400;
  if (!token) return 403;
  for (const auto& t : options_.tokens)
    if (t == *token) return 200;
  if (options_.token_check && options_.token_check(*token)) return 200;
  return 403;
}

std::shared_ptr<RelayCore::Session> RelayCore::open_session(std::function<void()> on_packets) {
  auto s = std::make_shared<Session>();
  s->core_ = this;
  s->on_packets_ = std::move(on_packets);
  std::lock_guard lock(mu_);
  const std::uint32_t host = next_host_;
  if (next_host_ < 254) ++next_host_;
  const IpAddr v4 = host_in(options_.tun_v4, host);
  const IpAddr v6 = host_in(options_.tun_v6, host);
  s->assigned_ = {{0, v4, 32}, {0, v6, 128}};
  by_address_[v4] = s.get();
  by_address_[v6] = s.get();
  return s;
}

void RelayCore::close_session(Session* s) {
  std::lock_guard lock(mu_);
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    if (it->second == s) {
      it = by_address_.erase(it);
    } else {
      ++it;
    }
  }
}

Script RelayCore::script() const {
  std::lock_guard lock(mu_);
  return script_;
}

void RelayCore::set_script(Script s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

void RelayCore::route(std::span<const std::uint8_t> packet, Session* from) {
  if (from) {
    ++from_clients_;
    bytes_from_clients_ += packet.size();
    if (options_.forward == Forward::Discard) return;
    if (options_.forward == Forward::Echo) {
      from->deliver(packet);
      return;
    }
    (void)!::write(tun_fd_, packet.data(), packet.size());
    return;
  }
  auto dst = destination(packet);
  if (!dst) return;
  std::lock_guard lock(mu_);
  auto it = by_address_.find(*dst);
  if (it != by_address_.end()) it->second->deliver(packet);
}

void RelayCore::Session::from_client(std::span<const std::uint8_t> packet) { core_->route(packet, this); }

void RelayCore::Session::deliver(std::span<const std::uint8_t> packet) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= core_->options_.session_queue) return;
    first = queue_.empty();
    queue_.emplace_back(packet.begin(), packet.end());
  }
  if (first && on_packets_) on_packets_();
}

void RelayCore::Session::take_packets(std::vector<std::vector<std::uint8_t>>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

RelayCore::Session::~Session() {
  if (core_) core_->close_session(this);
}

}  // namespace teskal::relay
