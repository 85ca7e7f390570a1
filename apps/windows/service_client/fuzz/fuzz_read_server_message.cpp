// Whatever the service's end of the pipe sends, reading it gives messages, the end of the stream or an
// error with a display text; never a crash. What is read as a status is written back for the web front end
// and reads back the same.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "apps/windows/service_client/client_codec.hpp"

using namespace teskal;
using namespace teskal::ui::service_client;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input in reads of a size the input chooses, as a pipe may.
class FuzzSource : public ByteSource {
 public:
  FuzzSource(std::span<const std::uint8_t> data, std::size_t step) : data_(data), step_(step) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    auto n = std::min({out.size(), data_.size(), step_});
    std::copy_n(data_.data(), n, out.data());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
};

void check_status_round_trip(const protocol::Status& s) {
  auto line = R"({"jsonrpc":"2.0","method":"status_changed","params":)" + status_to_json(s) + "}\n";
  auto back = decode_server_message(line);
  check(back.ok());
  auto* n = std::get_if<protocol::Notification>(&*back);
  check(n != nullptr && n->params == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzSource source({data + 1, size - 1}, 1 + data[0] * 37u);
  LineReader reader(source);
  for (int lines = 0; lines < 1000; ++lines) {
    auto m = read_server_message(reader);
    if (!m) {
      check(m.error().kind == IoErrorKind::InvalidData && !m.error().message.empty());
      continue;
    }
    if (std::holds_alternative<StreamClosed>(*m)) break;
    if (auto* n = std::get_if<protocol::Notification>(&*m)) check_status_round_trip(n->params);
    if (auto* r = std::get_if<protocol::Response>(&*m); r && r->result())
      if (auto* s = std::get_if<protocol::Status>(r->result())) check_status_round_trip(*s);
  }
  return 0;
}
