#include "service/driver/tasks.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace teskal::service::driver {

namespace {

// A direction that always finds its next packet ready never suspends; it lets the other direction (and
// every other task of its thread) run after this many packets.
constexpr unsigned kYieldEvery = 32;

rt::awaitable<void> yield() {
  co_await asio::post(co_await rt::this_executor, rt::use_awaitable);
}

rt::awaitable<std::string> device_to_tunnel(TunDevice& device, Tunnel& tunnel) {
  for (unsigned n = 1;; ++n) {
    auto packet = co_await device.recv();
    if (!packet) co_return "tun read: " + packet.error().display();
    auto sent = co_await tunnel.send(*packet);
    if (!sent) co_return "tunnel send: " + sent.error().display();
    if (n % kYieldEvery == 0) co_await yield();
  }
}

rt::awaitable<std::string> tunnel_to_device(Tunnel& tunnel, TunDevice& device, std::span<std::uint8_t> buf) {
  for (unsigned n = 1;; ++n) {
    auto got = co_await tunnel.recv(buf);
    if (!got) co_return "tunnel recv: " + got.error().display();
    if (*got > 0) {  // 0: the tunnel consumed a control message
      Packet packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      auto sent = co_await device.send(std::move(packet));
      if (!sent) co_return "tun write: " + sent.error().display();
    }
    if (n % kYieldEvery == 0) co_await yield();
  }
}

}  // namespace

rt::awaitable<void> connect_task(std::string relay, std::shared_ptr<Connector> connector,
                                 rt::Sender<DriverEvent> events, std::uint64_t generation) {
  auto r = co_await connector->connect(std::move(relay));
  connector.reset();
  DriverEvent ev{generation, {}};
  if (r)
    ev.what = event::AttemptSucceeded{r->kind, std::move(r->tunnel)};
  else
    ev.what = event::AttemptFailed{std::move(r).error()};
  events.send_now(std::move(ev));  // a driver that has ended drops it, closing the tunnel in it
}

rt::awaitable<void> packet_pump(std::shared_ptr<TunDevice> device, std::unique_ptr<Tunnel> tunnel,
                                rt::Sender<DriverEvent> events, std::uint64_t generation) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> buf(kPumpBufferSize);
  // Each direction keeps its own receive running, so no receive is ever dropped while packets flow; the
  // first failure of either ends both.
  auto first = co_await (device_to_tunnel(*device, *tunnel) || tunnel_to_device(*tunnel, *device, buf));
  auto reason = std::visit([](std::string& s) { return std::move(s); }, first);
  tunnel.reset();
  events.send_now(DriverEvent{generation, event::TunnelLost{std::move(reason)}});
}

}  // namespace teskal::service::driver
