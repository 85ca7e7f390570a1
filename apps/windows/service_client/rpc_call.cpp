/*
 * Runs one request on a fresh pipe connection: encode it with id 1, write it, then read lines
 * until a response arrives. All pipe reads for the reply count against one deadline. Failing to
 * reach or hear from the service becomes kServiceUnavailable, while reader texts and RPC error
 * messages pass through bounded.
 */
#include "apps/windows/service_client/rpc_call.hpp"

#include "apps/windows/service_client/client_codec.hpp"
#include "apps/windows/service_client/service_pipe.hpp"

namespace teskal::ui::service_client {

namespace {

// The pipe as a byte source whose reads share one deadline.
class TimedPipeSource : public ByteSource {
 public:
  TimedPipeSource(ServicePipe& pipe, std::chrono::steady_clock::time_point deadline)
      : pipe_(pipe), deadline_(deadline) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    // The time left is rounded up, so 0.4 ms asks for 1 ms, and clamped at zero once the deadline
    // has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return pipe_.read_within(out, std::max(left, std::chrono::milliseconds{0}));
  }

 private:
  ServicePipe& pipe_;
  std::chrono::steady_clock::time_point deadline_;
};

// The reader's position at the end of its text: " at line L column C".
std::size_t position_start(std::string_view text) {
  auto at = text.rfind(" at line ");
  // Only a tail of at most 40 bytes counts as a position, so " at line " deep inside a quoted line
  // is not taken.
  if (at == std::string_view::npos || text.size() - at > 40) return text.size();
  auto rest = text.substr(at + 9);
  auto column = rest.find(" column ");
  if (column == std::string_view::npos) return text.size();
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(rest.substr(0, column)) && digits(rest.substr(column + 8)) ? at : text.size();
}

// At most kMaxErrorText bytes: the text's start in whole characters and "...", then its position if it
// ends with one.
std::string bounded(std::string text) {
  if (text.size() <= kMaxErrorText) return text;
  constexpr std::string_view kCut = "...";
  auto position = std::string_view(text).substr(position_start(text));
  // position is at most 40 bytes, so keep is at least 157 and cannot underflow; e.g. a 24-byte
  // position gives keep 173.
  std::size_t keep = kMaxErrorText - kCut.size() - position.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  // keep was moved back off UTF-8 continuation bytes, so the cut never splits a character, and the
  // result is at most kMaxErrorText bytes.
  return text.substr(0, keep) + std::string(kCut) + std::string(position);
}

}  // namespace

Result<protocol::RpcResult, std::string> rpc_call(protocol::Call call, const RpcCallOptions& options) {
  auto unavailable = [] { return err(std::string(kServiceUnavailable)); };
  auto pipe = connect_service_pipe();
  if (!pipe) return unavailable();
  auto line = encode_request(protocol::Request{protocol::Id{std::uint64_t{1}}, std::move(call)});
  if (!pipe->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()})) return unavailable();

  TimedPipeSource source(*pipe, std::chrono::steady_clock::now() + options.reply_limit);
  LineReader reader(source);
  for (;;) {
    auto message = read_server_message(reader);
    if (!message) {
      // A read that ran past the deadline counts as not reaching the service, not as a reader
      // error.
      if (message.error().kind == IoErrorKind::TimedOut) return unavailable();
      return err(bounded(std::move(message.error().message)));
    }
    if (std::holds_alternative<StreamClosed>(*message)) return unavailable();
    if (auto* response = std::get_if<protocol::Response>(&*message)) {
      if (auto* e = response->error()) return err(bounded(std::move(e->message)));
      return std::move(std::get<protocol::RpcResult>(response->outcome));
    }
    // A notification: the response is still to come.
  }
}

}  // namespace teskal::ui::service_client
