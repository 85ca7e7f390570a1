#include "service/win/lifecycle/lifecycle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/log.hpp"
#include "platform/base/platform.hpp"
#include "platform/intl/preferred_languages.hpp"
#include "platform/scm/scm.hpp"
#include "service/host/logging.hpp"
#include "service/host/strings.hpp"

namespace teskal::service {

namespace scm = platform::scm;

namespace {
constexpr std::string_view kTarget = "teskal_service::win::service";
const Error kWinapi("IO error in winapi call");
}  // namespace

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

Result<std::filesystem::path, Error> executable_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(Error(ec.message()));
  if (!p.has_parent_path()) return err(Error("executable has no parent directory"));
  return p.parent_path();
}

Result<void, Error> protect_dir(const std::filesystem::path& dir) {
  if (auto f = platform::faults::take("SetNamedSecurityInfoW")) return err(Error::call_failed("SetNamedSecurityInfoW", *f));
  // Only the system account (root) may reach it; inheritance from the parent does not apply.
  if (::chown(dir.c_str(), 0, 0) != 0) return err(Error::call_failed("SetNamedSecurityInfoW", platform::ERROR_ACCESS_DENIED));
  if (::chmod(dir.c_str(), 0700) != 0) return err(Error::call_failed("SetNamedSecurityInfoW", platform::ERROR_ACCESS_DENIED));
  return ok_v;
}

std::uint32_t handle_control(std::uint32_t control, ShutdownSender& stop) {
  switch (control) {
    case scm::SERVICE_CONTROL_STOP:
    case scm::SERVICE_CONTROL_SHUTDOWN:
    case scm::SERVICE_CONTROL_PRESHUTDOWN:
      stop.send(true);
      return scm::NO_ERROR;
    case scm::SERVICE_CONTROL_INTERROGATE: return scm::NO_ERROR;
    default: return scm::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

namespace {

scm::ServiceStatus report(std::uint32_t state, std::uint32_t accepted, std::uint32_t exit_code) {
  return scm::ServiceStatus{scm::SERVICE_WIN32_OWN_PROCESS, state, accepted, exit_code, 0, 0, 10000};
}

void service_main(const RunFn& run) {
  if (auto dir = executable_dir()) {
    auto state = *dir / "state";
    std::error_code ec;
    std::filesystem::create_directories(state, ec);
    if (!ec && protect_dir(state)) (void)logging::init_file(state);
  }
  log::info(kTarget, "service starting", {log::Field::text("version", kVersion)});
  auto [tx, rx] = rt::watch<bool>(false);
  auto stop = std::make_shared<ShutdownSender>(std::move(tx));
  auto handle = scm::register_ctrl_handler(std::string(kServiceName),
                                           [stop](std::uint32_t control, std::uint32_t) { return handle_control(control, *stop); });
  if (!handle) {
    log::error(kTarget, "service failed", {{"e", kWinapi.message}});
    return;
  }
  if (!scm::set_service_status(*handle, report(scm::SERVICE_RUNNING,
                                               scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_PRESHUTDOWN, 0))) {
    log::error(kTarget, "service failed", {{"e", kWinapi.message}});
    return;
  }
  auto result = run(std::move(rx));
  if (!scm::set_service_status(*handle, report(scm::SERVICE_STOPPED, 0, result ? 0 : 1))) {
    log::error(kTarget, "service failed", {{"e", kWinapi.message}});
  } else if (!result) {
    log::error(kTarget, "service failed", {{"e", result.error().message}});
  } else {
    log::info(kTarget, "service stopped");
  }
}

}  // namespace

Result<void, Error> run_dispatcher(RunFn run) {
  auto r = scm::start_ctrl_dispatcher(std::string(kServiceName), [&](std::vector<std::string>) { service_main(run); });
  if (!r) return err(kWinapi);
  return ok_v;
}

std::vector<std::string> preferred_ui_languages() { return platform::user_preferred_ui_languages(); }

Result<void, Error> install(const std::vector<std::string>& preferred_languages) {
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  if (!m) return err(kWinapi);
  auto exe = executable_path();
  if (exe.empty()) return err(Error("cannot read the executable path"));
  std::string locale = "en";
  for (const auto& tag : preferred_languages) {
    if (auto l = strings::normalize_locale(tag)) {
      locale = *l;
      break;
    }
  }
  auto catalog = strings::Catalog::load();
  scm::CreateParams p{std::string(kServiceName),
                      catalog.text(locale, "service.display_name"),
                      scm::SERVICE_WIN32_OWN_PROCESS,
                      scm::SERVICE_AUTO_START,
                      scm::SERVICE_ERROR_NORMAL,
                      "\"" + exe.string() + "\" run",
                      {"BFE"}};
  auto s = scm::create_service(*m, p, scm::SERVICE_START | scm::SERVICE_CHANGE_CONFIG);
  if (!s) return err(kWinapi);
  if (!scm::change_description(*s, catalog.text(locale, "service.description"))) return err(kWinapi);
  std::vector<scm::FailureAction> actions{{scm::SC_ACTION_RESTART, 1000}, {scm::SC_ACTION_RESTART, 5000}, {scm::SC_ACTION_NONE, 0}};
  if (!scm::change_failure_actions(*s, 86400, actions)) return err(kWinapi);
  return ok_v;
}

Result<void, Error> uninstall() {
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  if (!m) return err(kWinapi);
  auto s = scm::open_service(*m, std::string(kServiceName), 0x10024);
  if (!s) return err(kWinapi);
  auto q = scm::query_status(*s);
  if (!q) return err(kWinapi);
  if (q->status.current_state != scm::SERVICE_STOPPED) (void)scm::control_service(*s, scm::SERVICE_CONTROL_STOP);
  if (!scm::delete_service(*s)) return err(kWinapi);
  return ok_v;
}

}  // namespace teskal::service
