#pragma once
// The connection driver: the one task that owns the connection. Others reach it through its command queue
// and read its status from a latest-value cell.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/rt/channel.hpp"
#include "common/rt/oneshot.hpp"
#include "common/rt/task.hpp"
#include "common/rt/watch.hpp"
#include "core/model.hpp"
#include "core/state_machine.hpp"
#include "service/engine_interfaces/interfaces.hpp"
#include "service/netpath/path_snapshot.hpp"

namespace teskal::service::driver {

inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr auto kPrepareLimit = std::chrono::seconds(4);

namespace command {
struct Connect {
  std::string relay_id;
  KillSwitchMode kill_switch = KillSwitchMode::WhileConnecting;
  bool allow_lan = false;
  rt::OneshotSender<core::Status> reply;
};
struct Disconnect {
  rt::OneshotSender<core::Status> reply;
};
struct SetKillSwitch {
  KillSwitchMode mode = KillSwitchMode::WhileConnecting;
  rt::OneshotSender<core::Status> reply;
};
struct Status {
  rt::OneshotSender<core::Status> reply;
};
// Publishes a fresh snapshot (tokens changed); no reply.
struct Refresh {};
struct NetworkPathChanged {
  std::vector<netpath::DefaultRoute> routes;
};
// The empty reply comes once the driver has torn down and released the device, provider and firewall.
struct Shutdown {
  rt::OneshotSender<std::monostate> reply;
};
}  // namespace command

using DriverCommand = std::variant<command::Connect, command::Disconnect, command::SetKillSwitch, command::Status,
                                   command::Refresh, command::NetworkPathChanged, command::Shutdown>;

namespace event {
struct AttemptSucceeded {
  TransportKind transport;
  std::unique_ptr<Tunnel> tunnel;
};
struct AttemptFailed {
  std::string code;
};
struct TunnelLost {
  std::string reason;
};
}  // namespace event

// A report of a connect task or packet pump, tagged with the generation current when that task started.
struct DriverEvent {
  std::uint64_t generation = 0;
  std::variant<event::AttemptSucceeded, event::AttemptFailed, event::TunnelLost> what;
};

struct DriverHandle {
  rt::Sender<DriverCommand> commands;
  rt::WatchReceiver<core::Status> status;
  rt::TaskHandle task;
};

// Applies the initial kill switch (publishing the first status) and starts the driver task on `ex`.
DriverHandle spawn(const rt::Executor& ex, KillSwitchMode initial, std::shared_ptr<Connector> connector,
                   std::unique_ptr<TunProvider> tun_provider, std::unique_ptr<Firewall> firewall);

// The network-path watcher's sink: queues each report as a NetworkPathChanged command.
std::shared_ptr<PathSink> path_sink(rt::Sender<DriverCommand> commands);

// The state a status reports for a state of the connection state machine.
core::ConnState status_state(const core::CoreState& s);

// The `reason` field of the "tunnel lost" warning: a tunnel-side reason only up to its first colon, so the
// transport's error details stay out of the log.
std::string lost_reason_field(std::string_view reason);

}  // namespace teskal::service::driver
