// Parses arbitrary bytes as an HTTP/3 datagram and as a single capsule buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/masque/capsule.hpp"

using namespace teskal::transport::masque;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto d = parse_h3_datagram(bytes)) {
    if (d->data.data() < data || d->data.data() + d->data.size() != data + size) std::abort();
    if (d->context_id == 0) {
      const auto payload = h3_datagram_payload(d->quarter_stream_id, d->data);
      auto again = parse_h3_datagram(payload);
      if (!again || again->quarter_stream_id != d->quarter_stream_id || again->context_id != 0 ||
          !std::equal(again->data.begin(), again->data.end(), d->data.begin(), d->data.end()))
        std::abort();
    }
  }
  std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
  auto r = decode_capsule(buf);
  if (r && *r) {
    if (buf.size() >= size) std::abort();
  } else if (buf.size() != size) {
    std::abort();
  }
  return 0;
}
