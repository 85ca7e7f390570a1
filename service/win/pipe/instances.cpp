#include "service/win/pipe/instances.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/rt/time.hpp"

namespace teskal::service::win::pipe {

Result<platform::SecurityDescriptor, std::uint32_t> security_attributes() {
  platform::SecurityDescriptor sd;
  auto rc = platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl.data(),
                                                                           platform::SDDL_REVISION_1, &sd);
  if (rc != platform::ERROR_SUCCESS) return err(rc);
  return sd;
}

bool stopping(const rt::WatchReceiver<bool>& stop) {
  // The value, not a seen change: a change consumed by a wait that lost a race is still a stop.
  return stop.peek() || !stop.sender_alive();
}

rt::awaitable<std::optional<platform::PipeInstance>> create_instance(const InstanceSettings& settings,
                                                                      const platform::SecurityDescriptor& sd,
                                                                      rt::WatchReceiver<bool>& stop) {
  bool warned = false;
  platform::SECURITY_ATTRIBUTES sa{&sd, false};
  for (;;) {
    auto inst = platform::CreateNamedPipeW(kPipeName, settings.open_mode(), settings.pipe_mode,
                                           settings.max_instances, settings.out_buffer_size,
                                           settings.in_buffer_size, settings.default_timeout, &sa);
    if (inst) co_return std::move(*inst);
    if (!warned) {
      warned = true;
      log::error(kLogTarget, "cannot create the RPC pipe; retrying",
                 {{"e", Error::call_failed("CreateNamedPipeW", inst.error()).message}});
    }
    if (stopping(stop)) co_return std::nullopt;
    (void)co_await rt::timeout(rt::milliseconds(500), stop.changed());
    if (stopping(stop)) co_return std::nullopt;
  }
}

}  // namespace teskal::service::win::pipe
