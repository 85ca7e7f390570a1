// The console-session model file as anyone who got to write it might leave it. Every read either yields a
// model that writes back and reads again as itself, or fails with the model's error; on failure the session
// queries fail closed (no console session, no session for any process) and the file is left as it was.

#include <unistd.h>

#include "platform/base/platform.hpp"
#include "platform/session/session_model.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::testing::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  private_root();
  const auto path = platform::facility_dir("session") / "sessions.json";
  const auto text = as_text(data, size);
  put_file(path, text);
  auto model = platform::session_model::read();
  if (!model) {
    check(model.error().message.starts_with("the console-session model is malformed") ||
          model.error().message.find("too large") != std::string::npos || model.error().message.starts_with("cannot read"));
    check(platform::WTSGetActiveConsoleSessionId() == platform::kNoConsoleSession);
    check(!platform::ProcessIdToSessionId(static_cast<platform::DWORD>(::getpid())));
    check(file_bytes(path) == text);
    return 0;
  }
  check(platform::session_model::write(*model).ok());
  auto again = platform::session_model::read();
  check(again.ok());
  check(again->console_session == model->console_session);
  check(again->logons.size() == model->logons.size() && again->processes.size() == model->processes.size());
  for (std::size_t i = 0; i < model->logons.size(); ++i)
    check(again->logons[i].session == model->logons[i].session && again->logons[i].uids == model->logons[i].uids);
  for (std::size_t i = 0; i < model->processes.size(); ++i)
    check(again->processes[i].pid == model->processes[i].pid &&
          again->processes[i].start_time == model->processes[i].start_time &&
          again->processes[i].session == model->processes[i].session);
  return 0;
}
