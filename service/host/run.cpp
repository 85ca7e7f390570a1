#include "service/host/run.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/time.hpp"
#include "service/directory/service_directory.hpp"
#include "service/directory/envelope_store.hpp"
#include "service/directory/trust.hpp"
#include "service/driver/driver.hpp"
#include "service/host/config.hpp"
#include "service/win/registry_vault/registry_vault.hpp"
#include "service/win/netmon/netmon.hpp"
#include "service/win/nrpt/nrpt.hpp"
#include "service/win/pipe/accept.hpp"
#include "service/win/pipe/dispatch.hpp"
#include "service/win/tun/wintun_device.hpp"
#include "service/win/wfp/wfp_txn.hpp"
#include "transport/masque_h2/masque_h2.hpp"
#include "transport/masque_h3/masque_h3.hpp"
#include "transport/wireguard/wg.hpp"

namespace teskal::service {

using connector::CoreRaceConnector;
using connector::Pins;
using connector::TransportMakers;

namespace {

constexpr std::string_view kTarget = "teskal_service::win::service";
constexpr int kProbeAttempts = 5;
constexpr auto kProbePause = std::chrono::milliseconds(400);

rt::awaitable<Result<void, Error>> serve(ShutdownReceiver stop, std::shared_ptr<directory::ServiceDirectory> directory,
                                         std::shared_ptr<const ServiceConfig> config, const ServiceParts& parts) {
  auto mode = co_await probe_kill_switch(parts.filters_present);
  auto ex = co_await rt::this_executor;

  auto pins = std::make_shared<Pins>();
  auto race = std::make_shared<CoreRaceConnector>(connector::build_transports(pins, parts.transports), directory, pins);
  auto handle = driver::spawn(ex, mode, race, parts.tun_provider(*config), parts.firewall());

  rt::TaskHandle watch;
  if (auto w = parts.network_watch(ex, driver::path_sink(handle.commands))) {
    watch = std::move(*w);
  } else {
    log::warn(kTarget, "network change notifications unavailable", {{"e", w.error().message}});
  }

  win::pipe::SessionContext context{config, handle.status,
                                    std::make_shared<win::pipe::RpcDispatcher>(handle.commands, directory)};
  auto served = co_await win::pipe::accept_loop(std::move(stop), std::move(context));

  // Shutdown: the watch first, then the driver, which answers once it has released the tunnel device, the
  // provider and the firewall (dynamic filters vanish with its engine sessions; persistent ones stay).
  if (watch) {
    watch.abort();
    co_await watch.join();
  }
  auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
  driver::DriverCommand shutdown = driver::command::Shutdown{std::move(reply_tx)};
  if (co_await handle.commands.send(std::move(shutdown))) (void)co_await reply_rx.recv();
  co_await handle.task.join();
  co_return served;
}

}  // namespace

rt::awaitable<KillSwitchMode> probe_kill_switch(std::function<Result<bool, Error>()> filters_present) {
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    auto present = filters_present();
    if (present) co_return *present ? KillSwitchMode::Persistent : KillSwitchMode::WhileConnecting;
    log::warn(kTarget, "cannot read the kill-switch filters", {{"e", present.error().display()}, {"attempt", attempt}});
    co_await rt::sleep(kProbePause);
  }
  log::error(kTarget, "kill-switch state unknown; starting in persistent mode");
  co_return KillSwitchMode::Persistent;
}

ServiceParts default_service_parts() {
  ServiceParts p;
  p.transports = default_transport_makers();
  p.filters_present = [] {
    auto r = win::wfp::filters_present();
    if (!r) return Result<bool, Error>(err(Error(r.error().display())));
    return Result<bool, Error>(*r);
  };
  p.tun_provider = [](const ServiceConfig& c) -> std::unique_ptr<TunProvider> {
    return std::make_unique<win::tun::WintunProvider>(c.wintun_dll, c.adapter_name);
  };
  p.firewall = []() -> std::unique_ptr<Firewall> { return std::make_unique<win::wfp::WfpTxn>(); };
  p.network_watch = [](const rt::Executor& ex, std::shared_ptr<PathSink> sink) { return netmon::start(ex, std::move(sink)); };
  p.nrpt = []() -> std::unique_ptr<Nrpt> { return std::make_unique<win::nrpt::RegistryNrpt>(); };
  return p;
}

TransportMakers default_transport_makers() {
  return TransportMakers{
      [](transport::Resolver r) {
        return std::make_shared<transport::wireguard::WgTransport>(transport::wireguard::WgTransport().with_resolver(std::move(r)));
      },
      [](transport::Resolver r) {
        auto t = std::make_shared<transport::masque_h3::MasqueH3Transport>();
        t->with_resolver(std::move(r));
        return t;
      },
      [](transport::Resolver r) {
        auto t = std::make_shared<transport::masque_h2::MasqueH2Transport>();
        t->with_resolver(std::move(r));
        return t;
      },
  };
}

Result<void, Error> run(ShutdownReceiver stop, const ServiceParts& parts) {
  auto dir = executable_dir();
  if (!dir) return err(dir.error());
  return run_in(*dir, std::move(stop), parts);
}

Result<void, Error> run_in(const std::filesystem::path& dir, ShutdownReceiver stop, const ServiceParts& parts) {
  auto config = load_config(dir);
  if (!config) return err(Error(config.error().display()));

  std::vector<directory::TrustKey> keys;
  for (const auto& text : config->directory_trust_keys) {
    auto key = directory::parse_trust_key(text);
    if (!key) return err(Error(key.error()));
    keys.push_back(std::move(*key));
  }

  std::unique_ptr<directory::EnvelopeStore> store;
  auto state = dir / "state";
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  if (ec) {
    log::warn(kTarget, "no state directory; the directory will not survive a restart", {{"e", ec.message()}});
  } else if (auto p = protect_dir(state); !p) {
    log::warn(kTarget, "no state directory; the directory will not survive a restart", {{"e", p.error().message}});
  } else {
    store = std::make_unique<directory::FileEnvelopeStore>(state / "directory.json");
  }
  auto directory = std::make_shared<directory::ServiceDirectory>(
      directory::TrustStore(std::move(keys)), std::move(store), std::make_unique<identity::RegistryVault>());
  if (auto r = directory->restore(system_clock()->now_unix()); !r)
    log::debug(kTarget, "no stored directory adopted", {{"reason", r.error()}});

  auto runtime = rt::Runtime::build(2);
  if (!runtime) return err(std::move(runtime).error());
  auto nrpt = parts.nrpt();
  if (auto r = win::nrpt::remove_via(*nrpt); !r)
    log::warn(kTarget, "removing a leftover NRPT rule failed", {{"e", r.error().message}});

  auto shared_config = std::make_shared<const ServiceConfig>(std::move(*config));
  auto result = (*runtime)->block_on(serve(std::move(stop), directory, shared_config, parts));

  if (auto r = win::nrpt::remove_via(*nrpt); !r)
    log::warn(kTarget, "removing the NRPT rule at stop failed", {{"e", r.error().message}});
  (*runtime)->shutdown();
  return result;
}

}  // namespace teskal::service
