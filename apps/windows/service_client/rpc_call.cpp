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
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return pipe_.read_within(out, std::max(left, std::chrono::milliseconds{0}));
  }

 private:
  ServicePipe& pipe_;
  std::chrono::steady_clock::time_point deadline_;
};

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
      if (message.error().kind == IoErrorKind::TimedOut) return unavailable();
      return err(std::move(message.error().message));
    }
    if (std::holds_alternative<StreamClosed>(*message)) return unavailable();
    if (auto* response = std::get_if<protocol::Response>(&*message)) {
      if (auto* e = response->error()) return err(std::move(e->message));
      return std::move(std::get<protocol::RpcResult>(response->outcome));
    }
    // A notification: the response is still to come.
  }
}

}  // namespace teskal::ui::service_client
