#pragma once
// The driver's short-lived tasks: one connection attempt, and the packet pump of a connected tunnel. Both
// report only through the driver's event queue.

#include <cstdint>
#include <memory>
#include <string>

#include "service/driver/driver.hpp"

namespace teskal::service::driver {

// The tunnel side's receive buffer: the largest IP packet.
inline constexpr std::size_t kPumpBufferSize = 65535;

// Runs connect(relay) to its end and reports AttemptSucceeded or AttemptFailed.
rt::awaitable<void> connect_task(std::string relay, std::shared_ptr<Connector> connector,
                                 rt::Sender<DriverEvent> events, std::uint64_t generation);

// Moves packets both ways until the first failure, which it reports as TunnelLost. Aborting it closes the
// tunnel.
rt::awaitable<void> packet_pump(std::shared_ptr<TunDevice> device, std::unique_ptr<Tunnel> tunnel,
                                rt::Sender<DriverEvent> events, std::uint64_t generation);

}  // namespace teskal::service::driver
