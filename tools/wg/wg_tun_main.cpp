// teskal_wg_tun: a TUN interface carried by our WireGuard tunnel, the way the service's packet pump carries
// its adapter. A harness for the end-to-end benchmark (bench/wg_e2e.sh), run inside a test namespace.
//
//   teskal_wg_tun <interface> <address/prefix> <mtu> <relay-ip> <relay-port> <relay-public-key> <private-key-file>
//
// Prints "connected" once the handshake is done and runs until SIGINT or SIGTERM.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <asio/posix/stream_descriptor.hpp>

#include "common/rt/runtime.hpp"
#include "platform/base/process.hpp"
#include "transport/wireguard/wg.hpp"

namespace {

using namespace teskal;
using Descriptor = asio::posix::stream_descriptor;

int open_tun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = platform::run_process(args);
  if (!r || r->exit_code != 0) {
    std::cerr << "ip failed: " << (r ? r->output : r.error().message) << "\n";
    return false;
  }
  return true;
}

rt::awaitable<void> to_tunnel(Descriptor* tun, transport::Tunnel* tunnel) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    ssize_t n = ::read(tun->native_handle(), buf.data(), buf.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) co_return;
      co_await tun->async_wait(Descriptor::wait_read, rt::use_awaitable);
      continue;
    }
    auto r = co_await tunnel->send(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!r) {
      std::cerr << "tunnel send: " << r.error() << "\n";
      co_return;
    }
  }
}

rt::awaitable<void> from_tunnel(Descriptor* tun, transport::Tunnel* tunnel) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await tunnel->recv(buf);
    if (!r) {
      std::cerr << "tunnel recv: " << r.error() << "\n";
      co_return;
    }
    if (*r) (void)!::write(tun->native_handle(), buf.data(), *r);  // a full device drops, as a NIC would
  }
}

rt::awaitable<void> connect(transport::wireguard::WgTransport* t, const core::Endpoint* ep,
                            const transport::Credentials* c,
                            std::optional<Result<std::unique_ptr<transport::Tunnel>, core::TransportError>>* out) {
  *out = co_await t->connect(*ep, *c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: teskal_wg_tun <interface> <address/prefix> <mtu> <relay-ip> <relay-port> "
                 "<relay-public-key> <private-key-file>\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string key_text;
  {
    std::ifstream in(argv[7]);
    std::getline(in, key_text);
  }
  auto creds = transport::Credentials::wg_key(SecretString(std::move(key_text)));
  core::Endpoint ep;
  ep.transport = core::TransportKind::Wg;
  ep.host = argv[4];
  ep.port = static_cast<std::uint16_t>(std::stoi(argv[5]));
  ep.wg_public_key = argv[6];

  int fd = open_tun(argv[1]);
  if (fd < 0) {
    std::cerr << "cannot open a TUN device: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (!ip({"addr", "add", argv[2], "dev", argv[1]}) || !ip({"link", "set", argv[1], "mtu", argv[3], "up"})) return 1;

  rt::Runtime runtime(2);
  transport::wireguard::WgTransport transport;
  std::optional<Result<std::unique_ptr<transport::Tunnel>, core::TransportError>> connected;
  runtime.block_on(connect(&transport, &ep, &creds, &connected));
  if (!connected->ok()) {
    std::cerr << "connect: " << connected->error() << "\n";
    return 1;
  }
  auto tunnel = std::move(*connected).value();
  Descriptor tun(runtime.executor(), fd);
  runtime.spawn(to_tunnel(&tun, tunnel.get()), "to_tunnel");
  runtime.spawn(from_tunnel(&tun, tunnel.get()), "from_tunnel");
  std::cout << "connected" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  runtime.shutdown();
  return 0;
}
