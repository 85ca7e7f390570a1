/*
 * Runs the watcher's subscription attempts. subscribe opens the identity-checked pipe, writes one
 * subscribe request and reads server messages until the stream ends or fails; each status, from a
 * notification or a Status result, goes to the host's status hook along with the delivered flag.
 * run_once then reports the service as unreachable, adds the rejected event when the end was the
 * console-session refusal, and sleeps. The delay doubles after each attempt and starts over only
 * when the flag came back set.
 */
#include "apps/windows/service_client/status_watcher.hpp"

#include <optional>
#include <thread>

#include "apps/windows/service_client/client_codec.hpp"
#include "apps/windows/service_client/service_pipe.hpp"

namespace teskal::ui::service_client {

namespace {

// The refusal reason with its quotes, so the rejected event's payload is a JSON string.
constexpr std::string_view kRejectedPayload = "\"not_console_session\"";

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A subscription connection has no time limit: statuses may be hours apart.
class PipeSource : public ByteSource {
 public:
  explicit PipeSource(ServicePipe& pipe) : pipe_(pipe) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override { return pipe_.read(out); }

 private:
  ServicePipe& pipe_;
};

// Holds one subscription until it ends; the error that ended it, if any.
std::optional<IoError> subscribe(WatcherHost& host, bool& delivered) {
  auto pipe = connect_service_pipe();
  // A failed connect is returned like any other ending, so run_once still reports the service
  // unreachable and pauses.
  if (!pipe) return std::move(pipe.error());
  auto line = encode_request(
      protocol::Request{protocol::Id{std::uint64_t{1}}, protocol::NoParams<protocol::Method::Subscribe>{}});
  if (auto w = pipe->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}); !w)
    return std::move(w.error());
  PipeSource source(*pipe);
  LineReader reader(source);
  for (;;) {
    // Blocks without a limit; the loop only leaves through a return.
    auto message = read_server_message(reader);
    if (!message) return std::move(message.error());
    // A clean end returns no error, so run_once sends no rejected event.
    if (std::holds_alternative<StreamClosed>(*message)) return std::nullopt;
    if (auto* n = std::get_if<protocol::Notification>(&*message)) {
      host.status_hook(delivered, std::move(n->params));
      continue;
    }
    auto& response = std::get<protocol::Response>(*message);
    if (auto* e = response.error()) {
      // Only the console-session refusal ends the subscription; run_once matches its message
      // against kNotConsoleSession. Any other error response is skipped.
      if (e->code == protocol::kNotConsoleSession) return IoError::of(IoErrorKind::PermissionDenied, e->message);
      continue;
    }
    auto& result = std::get<protocol::RpcResult>(response.outcome);
    // Results of any other kind are ignored.
    if (auto* s = std::get_if<protocol::Status>(&result)) host.status_hook(delivered, std::move(*s));
  }
}

}  // namespace

StatusWatcher::StatusWatcher(WatcherHost& host, Sleep sleep) : host_(host), sleep_(std::move(sleep)) {}
StatusWatcher::StatusWatcher(WatcherHost& host) : StatusWatcher(host, real_sleep) {}

void StatusWatcher::run_once() {
  bool delivered = false;
  auto ended_by = subscribe(host_, delivered);
  // Reset before this attempt's pause, so a connection that delivered a status is followed by a
  // 250 ms pause.
  if (delivered) delay_ = kFirstRetryDelay;
  host_.emit(kServiceEvent, "false");
  if (ended_by && ended_by->kind == IoErrorKind::PermissionDenied && ended_by->message == kNotConsoleSession)
    host_.emit(kRejectedEvent, kRejectedPayload);
  sleep_(delay_);
  // Pauses run 250, 500, 1000, 2000, 4000, then stay at 5000 ms.
  delay_ = std::min(delay_ * 2, kLongestRetryDelay);
}

void StatusWatcher::run_forever() {
  for (;;) run_once();
}

void service_watch_loop(WatcherHost& host) { StatusWatcher(host).run_forever(); }

}  // namespace teskal::ui::service_client
