#include "service/win/pipe/identify.hpp"

#include <asio/system_error.hpp>
#include <memory>

#include "common/rt/runtime.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "platform/session/session_model.hpp"
#include "service/win/pipe/caller_verification.hpp"

namespace teskal::service::win::pipe {

rt::awaitable<Result<admission::ClientIdentity, Error>> identify_client(platform::PipeInstance& pipe,
                                                                       const admission::AdmissionConfig& config,
                                                                       rt::Permit permit) {
  admission::ClientIdentity id;
  auto token_session = client_token_session(pipe);
  if (!token_session) co_return err(std::move(token_session).error());
  id.token_session = *token_session;

  auto pid = platform::GetNamedPipeClientProcessId(pipe);
  if (!pid) co_return err(Error::call_failed("GetNamedPipeClientProcessId", pid.error()));
  id.pid = *pid;
  if (auto s = platform::ProcessIdToSessionId(id.pid)) id.process_session = *s;
  if (auto console = platform::WTSGetActiveConsoleSessionId(); console != platform::kNoConsoleSession) {
    id.console_session = console;
  }
  auto image = process_image(id.pid);
  if (!image) co_return err(std::move(image).error());
  id.image = std::move(*image);

  bool would_pass = id.process_session && id.console_session && *id.process_session == id.token_session &&
                    *id.console_session == id.token_session &&
                    admission::is_inside(id.image, config.ui_install_dir);
  if (!would_pass) co_return id;  // the permit goes back with this frame

  // The check owns the permit from here: it returns to the pool when the check does, not when we stop
  // waiting.
  auto held = std::make_shared<rt::Permit>(std::move(permit));
  // A named callable: GCC 12 destroys a lambda temporary in a co_await expression a second time.
  auto check = [path = id.image, held]() {
    auto signer = verify_signature(path);
    held->release();
    return signer;
  };
  try {
    id.signer = co_await rt::spawn_blocking(std::move(check));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return err(Error(std::string("signature check failed: ") + e.what()));
  } catch (const std::exception& e) {
    co_return err(Error(std::string("signature check failed: ") + e.what()));
  }
  co_return id;
}

}  // namespace teskal::service::win::pipe
