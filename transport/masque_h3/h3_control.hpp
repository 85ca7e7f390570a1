#pragma once
// The parts of HTTP/3 that nghttp3 leaves to us: our own control stream with a SETTINGS frame that can
// announce HTTP datagrams, and reading the peer's SETTINGS before its control stream goes on to nghttp3.
// Pure: no I/O. Used by the client and by the test relay.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "transport/masque/varint.hpp"

namespace teskal::transport::masque_h3 {

// Unidirectional stream types, frame types and settings of HTTP/3 (RFC 9114, 9220, 9297).
inline constexpr std::uint64_t kStreamControl = 0x00;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;

// Application error codes.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3MessageError = 0x10e;

// A peer's SETTINGS frame larger than this is refused rather than buffered.
inline constexpr std::size_t kMaxSettingsFrame = 16384;

// What we announce. The QPACK values must be the ones nghttp3 was given.
struct LocalSettings {
  std::uint64_t max_field_section_size = 0;
  std::uint64_t qpack_max_table_capacity = 0;
  std::uint64_t qpack_blocked_streams = 0;
  bool enable_connect_protocol = false;
  bool h3_datagram = false;
  // A reserved setting (0x1f * N + 0x21) so that peers keep ignoring unknown ones.
  std::optional<std::uint64_t> grease_n;
};

// The opening bytes of our control stream: its type and the SETTINGS frame.
std::vector<std::uint8_t> control_stream_preface(const LocalSettings& settings);

struct PeerSettings {
  bool enable_connect_protocol = false;
  bool h3_datagram = false;
  std::optional<std::uint64_t> max_field_section_size;
  friend bool operator==(const PeerSettings&, const PeerSettings&) = default;
};

struct H3Error {
  std::uint64_t code = kH3InternalError;  // the application error code to close the connection with
  std::string reason;
  std::string display() const { return "HTTP/3 " + reason; }
  friend bool operator==(const H3Error&, const H3Error&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const H3Error& e) { return os << e.display(); }

struct SettingsRead {
  PeerSettings settings;
  std::size_t size = 0;  // bytes of the frame, header included
};
// The SETTINGS frame at the front of `bytes` (a control stream after its type). Nothing while it is not
// whole; an error when the first frame is not SETTINGS, is malformed or too large, repeats a setting,
// carries one reserved for HTTP/2, or gives a boolean setting a value other than 0 or 1.
Result<std::optional<SettingsRead>, H3Error> read_settings_frame(std::span<const std::uint8_t> bytes);

// The largest HTTP datagram payload a DATAGRAM frame can carry: bounded by the peer's
// max_datagram_frame_size and by what fits in one packet of the path (short header with the given
// destination connection ID length and the longest packet number, AEAD tag).
std::size_t max_datagram_payload(std::uint64_t peer_max_frame, std::size_t path_udp_payload, std::size_t dcid_len);

// Whether a packet goes as an HTTP datagram: quarter stream ID, context ID 0 and the packet must fit.
constexpr bool fits_datagram(std::size_t max_payload, std::uint64_t quarter_stream_id, std::size_t packet_len) {
  return max_payload != 0 && packet_len + masque::varint_size(quarter_stream_id) + 1 <= max_payload;
}

// Sits between QUIC and nghttp3 on one unidirectional stream of the peer. Bytes of a stream that is not
// the control stream pass at once; those of the control stream are held back until its SETTINGS frame is
// whole and read, then passed together, and everything after that passes straight through.
class PeerStreamGate {
 public:
  struct Step {
    std::span<const std::uint8_t> pass;     // bytes to hand on now (valid until the next feed)
    std::optional<PeerSettings> settings;   // the peer's settings, once
  };
  Result<Step, H3Error> feed(std::span<const std::uint8_t> data);
  bool holding() const { return state_ != State::Open; }
  // Holding the control stream, whose end would be an error; other streams may end before their type.
  bool control() const { return state_ == State::Control; }
  std::size_t held() const { return buf_.size(); }

 private:
  enum class State : std::uint8_t { Type, Control, Open };
  State state_ = State::Type;
  std::vector<std::uint8_t> buf_;
};

}  // namespace teskal::transport::masque_h3
