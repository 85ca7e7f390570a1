// Feeds arbitrary bytes as a relay's unidirectional stream to the gate that reads its SETTINGS, in chunks
// of varying size, and checks that the gate hands on exactly the bytes it was given, in order, and reads
// the same settings as a one-piece read of the whole stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/masque/varint.hpp"
#include "transport/masque_h3/h3_control.hpp"

using namespace teskal::transport::masque_h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + (data[0] & 0x1f) * 13;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  PeerStreamGate gate;
  std::vector<std::uint8_t> passed;
  std::optional<PeerSettings> seen;
  bool failed = false;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    auto step = gate.feed(input.subspan(at, std::min(chunk, input.size() - at)));
    if (!step) {
      failed = true;
      break;
    }
    if (step->settings) {
      if (seen) std::abort();  // settings are reported once
      seen = step->settings;
    }
    passed.insert(passed.end(), step->pass.begin(), step->pass.end());
    // Holding back is bounded: the stream type and one SETTINGS frame at the limit.
    if (gate.held() > 8 + 16 + kMaxSettingsFrame + chunk) std::abort();
  }

  auto type = teskal::transport::masque::read_varint(input);
  if (!failed && !std::equal(passed.begin(), passed.end(), input.begin())) std::abort();
  if (!type || type->value != kStreamControl) {
    if (seen || failed) std::abort();
    if (type && passed.size() != input.size()) std::abort();
    return 0;
  }
  auto whole = read_settings_frame(type->rest);
  if (failed != !whole) std::abort();
  if (whole && whole->has_value() != seen.has_value()) std::abort();
  if (whole && *whole && !((*whole)->settings == *seen)) std::abort();
  if (!failed && (seen ? passed.size() != input.size() : !passed.empty())) std::abort();
  return 0;
}
