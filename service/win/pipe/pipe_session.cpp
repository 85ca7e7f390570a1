#include "service/win/pipe/pipe_session.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/rt/task.hpp"
#include "common/rt/time.hpp"
#include "service/admission/admission.hpp"
#include "service/rpc/response.hpp"
#include "service/win/pipe/identify.hpp"
#include "service/win/pipe/instances.hpp"

namespace teskal::service::win::pipe {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

admission::AdmissionConfig admission_config(const ServiceConfig& c) {
  // No install directory means nothing lies inside it: every caller is refused.
  return {c.trusted_publisher, c.ui_install_dir ? c.ui_install_dir->string() : std::string(), c.dev_allow_unsigned};
}

// Lines over the reading half: a read buffer, and bytes past a line's end kept for the next one.
class LineReader {
 public:
  explicit LineReader(platform::PipeStream in) : in_(std::move(in)), buf_(kReadBuffer) { line_.reserve(512); }

  enum class Outcome { Line, Closed, Failed };
  // The next line with its "\n", or at most kMaxLine bytes without one (the limit, or a close mid-line).
  rt::awaitable<Outcome> next() {
    line_.clear();
    for (;;) {
      if (pos_ < end_) {
        auto room = kMaxLine - line_.size();
        auto avail = std::min(end_ - pos_, room);
        auto* start = buf_.data() + pos_;
        auto* nl = static_cast<std::uint8_t*>(std::memchr(start, '\n', avail));
        auto take = nl ? static_cast<std::size_t>(nl - start) + 1 : avail;
        line_.append(reinterpret_cast<const char*>(start), take);
        pos_ += take;
        if (nl || line_.size() == kMaxLine) co_return Outcome::Line;
      }
      auto n = co_await in_.read(buf_);
      if (!n) {
        error_ = n.error();
        co_return Outcome::Failed;
      }
      if (*n == 0) co_return line_.empty() ? Outcome::Closed : Outcome::Line;
      pos_ = 0;
      end_ = *n;
    }
  }
  std::string& line() { return line_; }
  std::uint32_t error() const { return error_; }

 private:
  platform::PipeStream in_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::string line_;
  std::uint32_t error_ = 0;
};

void end_connection(platform::PipeInstance& pipe) {
  (void)pipe.disconnect();
  pipe.close();
}

// The refusal of a caller. Only callers refused for their session get an answer: the desktop program of
// another user can tell its user why; anything else learns nothing.
rt::awaitable<void> refuse(platform::PipeInstance& pipe, const admission::ClientIdentity& id,
                           admission::Rejection why, rt::Semaphore& rejection_permits) {
  log::warn(kLogTarget, "rejected pipe client", {{"pid", id.pid}, {"denied", admission::display(why)}});
  if (why != admission::Rejection::NotConsoleSession && why != admission::Rejection::SessionMismatch) {
    end_connection(pipe);
    co_return;
  }
  auto permit = rejection_permits.try_acquire();
  if (!permit) {
    end_connection(pipe);
    co_return;
  }
  auto line = rpc::encode_response(rpc::Response::failure(std::nullopt, rpc::kNotConsoleSession, "not_console_session"));
  (void)co_await rt::timeout(kRejectionReplyLimit, reply_and_drain(pipe, std::move(line)));
  (void)pipe.disconnect();
  permit->release();
  pipe.close();
}

}  // namespace

rt::awaitable<Result<void, std::uint32_t>> reply_and_drain(platform::PipeInstance& pipe, std::string line) {
  if (auto w = co_await pipe.write_all(bytes_of(line)); !w) co_return err(w.error());
  std::uint8_t chunk[256];
  for (;;) {
    auto n = co_await pipe.read(chunk);
    if (!n) co_return err(n.error());
    if (*n == 0) co_return Result<void, std::uint32_t>{};
  }
}

rt::awaitable<void> writer_task(rt::Receiver<std::string> lines, platform::PipeStream out) {
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) break;
    if (!co_await out.write_all(bytes_of(*line))) break;
  }
  // Dropping the receiver here makes every later queueing fail, which ends the session.
}

rt::awaitable<void> push_status(rt::WatchReceiver<core::Status> status, rt::Sender<std::string> lines) {
  while (co_await status.changed()) {
    auto line = rpc::encode_notification(rpc::status_changed(status.get()));
    if (!co_await lines.send(std::move(line))) break;
  }
}

rt::awaitable<Result<void, Error>> serve_client(platform::PipeInstance pipe, rt::Permit unidentified,
                                                rt::Semaphore rejection_permits, SessionContext context) {
  auto config = admission_config(*context.config);
  auto identified = co_await rt::timeout(kIdentifyLimit, identify_client(pipe, config, std::move(unidentified)));
  if (!identified) {
    log::warn(kLogTarget, "pipe client identification timed out");
    end_connection(pipe);
    co_return ok_v;
  }
  if (!*identified) {
    pipe.close();
    co_return err(std::move(*identified).error());
  }
  const auto& id = identified->value();
  if (auto decision = admission::decide(id, config); !decision) {
    co_await refuse(pipe, id, decision.error(), rejection_permits);
    co_return ok_v;
  }

  auto [reader_half, writer_half] = pipe.split();
  auto [tx, rx] = rt::channel<std::string>(kLineQueue);
  auto ex = co_await rt::this_executor;
  auto writer = rt::spawn(ex, writer_task(std::move(rx), std::move(writer_half)), "pipe writer");
  LineReader reader(std::move(reader_half));
  bool subscribed = false;
  // A client that has gone needs no more notifications: the push ends with the reading side, so that a
  // subscriber that closes frees its session and pipe instance at once rather than at the next status change.
  rt::ScopedTask push;

  for (;;) {
    auto got = co_await reader.next();
    if (got == LineReader::Outcome::Failed) {
      // The writer finishes on its own once the queue is closed and drained.
      push = {};
      tx = {};
      co_return err(Error::call_failed("ReadFile", reader.error()));
    }
    if (got == LineReader::Outcome::Closed) break;
    auto& line = reader.line();
    if (line.back() != '\n') {
      (void)co_await tx.send(rpc::encode_response(rpc::frame_too_large()));
      break;
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();

    auto request = rpc::decode_request(line);
    if (!request) {
      if (!co_await tx.send(rpc::encode_response(request.error()))) break;
      continue;
    }
    // The push counts as seen only what was current before the subscribe asked the driver: a change
    // between that answer and the push's start is then still sent, never lost.
    std::optional<rt::WatchReceiver<core::Status>> push_from;
    if (rpc::method_of(request->call) == rpc::Method::Subscribe && !subscribed) {
      push_from = context.status;
      (void)push_from->get();
    }
    auto response = co_await context.dispatcher->dispatch(std::move(*request));
    if (!co_await tx.send(rpc::encode_response(response))) break;
    if (push_from) {
      subscribed = true;
      push = rt::ScopedTask(rt::spawn(ex, push_status(std::move(*push_from), tx), "pipe status push"));
    }
  }
  push = {};
  tx = {};
  co_await writer.join();
  co_return ok_v;
}

rt::awaitable<void> client_task(platform::PipeInstance pipe, rt::Permit unidentified,
                                rt::Semaphore rejection_permits, SessionContext context) {
  auto r = co_await serve_client(std::move(pipe), std::move(unidentified), std::move(rejection_permits),
                                 std::move(context));
  if (!r) log::debug(kLogTarget, "client session ended", {{"e", r.error().message}});
}

}  // namespace teskal::service::win::pipe
