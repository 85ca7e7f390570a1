#include "service/host/run.hpp"

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "service/host/config.hpp"

namespace teskal::service {

namespace {
constexpr std::string_view kTarget = "teskal_service::win::service";

// Waits until the stop signal changes after the version this receiver has seen, or its sender is gone.
rt::awaitable<void> wait_for_stop(ShutdownReceiver& stop) {
  if (stop.peek()) co_return;
  (void)co_await stop.changed();
}

rt::awaitable<Result<void, Error>> serve(ShutdownReceiver stop, const ServiceConfig& config) {
  (void)config;
  co_await wait_for_stop(stop);
  co_return ok_v;
}
}  // namespace

Result<void, Error> run(ShutdownReceiver stop) {
  auto dir = executable_dir();
  if (!dir) return err(dir.error());
  auto config = load_config(*dir);
  if (!config) return err(Error(config.error().display()));

  auto state = *dir / "state";
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  if (ec) {
    log::warn(kTarget, "no state directory; the directory will not survive a restart", {{"e", ec.message()}});
  } else if (auto p = protect_dir(state); !p) {
    log::warn(kTarget, "no state directory; the directory will not survive a restart", {{"e", p.error().message}});
  }

  rt::Runtime runtime(2);
  auto result = runtime.block_on(serve(std::move(stop), *config));
  runtime.shutdown();
  return result;
}

}  // namespace teskal::service
