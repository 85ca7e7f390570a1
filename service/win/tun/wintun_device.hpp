#pragma once
// The tunnel adapter: WintunProvider opens (or creates) the Wintun adapter once and hands out one
// WintunDevice, which moves packets through a session and configures the interface (addresses, routes, DNS
// servers, the name-resolution rule), recording what it added so that it can take it away again.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rt/channel.hpp"
#include "common/rt/semaphore.hpp"
#include "service/engine_interfaces/interfaces.hpp"

namespace teskal::service::win::tun {

class WintunSession;
struct Room;

// What the current configuration added.
struct TunnelState {
  std::vector<IpNetwork> addresses;
  std::vector<RouteEntry> routes;  // relay host routes first, then the routes through the tunnel
  std::vector<IpFamily> dns_families;
};

inline constexpr std::size_t kPacketQueue = 1024;
inline constexpr std::uint32_t kRingCapacity = 0x400000;
inline constexpr std::size_t kMaxPacket = 65535;
inline constexpr std::uint32_t kTunnelMetric = 5;

class WintunDevice final : public TunDevice {
 public:
  WintunDevice(std::string adapter_name, std::shared_ptr<WintunSession> session, rt::Receiver<Packet> packets,
               std::shared_ptr<Room> room, std::uint64_t luid);
  ~WintunDevice() override;

  std::string debug() const override;
  rt::awaitable<Result<Packet, Error>> recv() override;
  rt::awaitable<Result<void, Error>> send(Packet packet) override;
  std::uint64_t luid() const override { return luid_; }
  Result<void, Error> configure(const TunConfig& config) override;
  void deconfigure() override;
  Result<void, Error> update_relay_routes(const std::vector<RouteEntry>& routes) override;

  // A copy of what the configuration added (tests, diagnostics).
  TunnelState state() const;

 private:
  Result<void, Error> apply(const TunConfig& config);
  void teardown();

  std::string name_;
  std::shared_ptr<WintunSession> session_;
  rt::Receiver<Packet> packets_;
  rt::Semaphore recv_lock_{1};
  std::shared_ptr<Room> room_;
  std::uint64_t luid_;
  mutable std::mutex config_mu_;
  TunnelState state_;
  bool nrpt_written_ = false;
};

class WintunProvider final : public TunProvider {
 public:
  WintunProvider(std::filesystem::path dll, std::string name) : dll_(std::move(dll)), name_(std::move(name)) {}
  std::string debug() const override;
  Result<std::shared_ptr<TunDevice>, Error> open() override;

 private:
  std::filesystem::path dll_;
  std::string name_;
  std::shared_ptr<WintunDevice> device_;
};

}  // namespace teskal::service::win::tun
