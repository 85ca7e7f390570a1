#pragma once
// The service body: everything between the service main (or console mode) and the components.

#include <filesystem>
#include <functional>
#include <memory>

#include "common/rt/task.hpp"
#include "service/connector/connector.hpp"
#include "service/host/config.hpp"
#include "service/win/lifecycle/lifecycle.hpp"

namespace teskal::service {

// How the three transports are made. The service's own makers use the built-in trust anchors; the
// end-to-end build of the service passes makers that also trust a test authority.
connector::TransportMakers default_transport_makers();

// What the service body builds on the machine. The service uses default_service_parts(); the end-to-end
// build replaces the transports, and tests stand in for any of the others.
struct ServiceParts {
  connector::TransportMakers transports;
  // Whether kill-switch filters of the service are installed (the start-up probe).
  std::function<Result<bool, Error>()> filters_present;
  std::function<std::unique_ptr<TunProvider>(const ServiceConfig&)> tun_provider;
  std::function<std::unique_ptr<Firewall>()> firewall;
  // Starts the network-path watch that reports to `sink`.
  std::function<Result<rt::TaskHandle, Error>(const rt::Executor&, std::shared_ptr<PathSink> sink)> network_watch;
  // The name-resolution policy store that leftover and stop-time rules are removed through.
  std::function<std::unique_ptr<Nrpt>()> nrpt;
};
ServiceParts default_service_parts();

// The starting kill-switch mode: persistent when an earlier run's filters remain or cannot be read (five
// attempts, 400 ms apart).
rt::awaitable<KillSwitchMode> probe_kill_switch(std::function<Result<bool, Error>()> filters_present);

// Prepares configuration, trust keys, the stored directory and the runtime, serves until the stop signal,
// then shuts down in order. Blocks the calling thread.
Result<void, Error> run(ShutdownReceiver stop, const ServiceParts& parts = default_service_parts());
// The same for an installation in `dir` (run uses the executable's directory).
Result<void, Error> run_in(const std::filesystem::path& dir, ShutdownReceiver stop, const ServiceParts& parts);

}  // namespace teskal::service
