// teskal_wg_tun: a TUN interface carried by our WireGuard tunnel, the way the service's packet pump carries
// its adapter. A harness for the end-to-end benchmark (bench/wg_e2e.sh), run inside a test namespace.
//
//   teskal_wg_tun <interface> <address/prefix> <mtu> <relay-ip> <relay-port> <relay-public-key> <private-key-file>
//
// Prints "connected" once the handshake is done and runs until SIGINT or SIGTERM (exit 0). When the tunnel
// fails it says why on standard error and exits 1, so a dead tunnel never reads as a low figure. It runs one
// worker thread per CPU it may use (taskset), as wireguard-go sizes itself.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <asio/posix/stream_descriptor.hpp>

#include "common/rt/runtime.hpp"
#include "tools/wg/tun_device.hpp"
#include "transport/wireguard/wg.hpp"

namespace {

using namespace teskal;
using Descriptor = asio::posix::stream_descriptor;

rt::awaitable<void> to_tunnel(Descriptor* tun, transport::Tunnel* tunnel) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    ssize_t n = ::read(tun->native_handle(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        testing::fail_and_stop(std::string("tun read: ") + std::strerror(errno));
        co_return;
      }
      co_await tun->async_wait(Descriptor::wait_read, rt::use_awaitable);
      continue;
    }
    auto r = co_await tunnel->send(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!r) {
      testing::fail_and_stop("tunnel send: " + r.error().display());
      co_return;
    }
  }
}

rt::awaitable<void> from_tunnel(Descriptor* tun, transport::Tunnel* tunnel) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await tunnel->recv(buf);
    if (!r) {
      testing::fail_and_stop("tunnel recv: " + r.error().display());
      co_return;
    }
    if (*r == 0) continue;
    // A full device drops the packet, as a NIC would; any other refusal is a dead device.
    if (::write(tun->native_handle(), buf.data(), *r) < 0 && errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
      testing::fail_and_stop(std::string("tun write: ") + std::strerror(errno));
      co_return;
    }
  }
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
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
  testing::block_stop_signals();

  std::string key_text = testing::read_key_file(argv[7]);
  auto creds = transport::Credentials::wg_key(SecretString(std::move(key_text)));
  core::Endpoint ep;
  ep.transport = core::TransportKind::Wg;
  ep.host = argv[4];
  ep.port = static_cast<std::uint16_t>(std::stoi(argv[5]));
  ep.wg_public_key = argv[6];

  int fd = testing::open_tun_device(argv[1]);
  if (fd < 0) {
    std::cerr << "cannot open a TUN device: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (!testing::bring_up_tun(argv[1], argv[2], argv[3])) return 1;

  rt::Runtime runtime(usable_cpus());
  transport::wireguard::WgTransport transport;
  std::optional<Result<std::unique_ptr<transport::Tunnel>, core::TransportError>> connected;
  runtime.block_on(connect(&transport, &ep, &creds, &connected));
  if (!connected->ok()) {
    std::cerr << "connect: " << connected->error().display() << "\n";
    return 1;
  }
  auto tunnel = std::move(*connected).value();
  Descriptor tun(runtime.executor(), fd);
  runtime.spawn(to_tunnel(&tun, tunnel.get()), "to_tunnel");
  runtime.spawn(from_tunnel(&tun, tunnel.get()), "from_tunnel");
  std::cout << "connected" << std::endl;

  const int code = testing::wait_for_stop();
  runtime.shutdown();
  return code;
}
