#include "transport/masque_h3/h3_control.hpp"

#include <algorithm>

#include "transport/masque/varint.hpp"

namespace teskal::transport::masque_h3 {

using masque::read_varint;
using masque::write_varint;

std::vector<std::uint8_t> control_stream_preface(const LocalSettings& s) {
  std::vector<std::uint8_t> payload;
  auto put = [&](std::uint64_t id, std::uint64_t value) {
    write_varint(id, payload);
    write_varint(value, payload);
  };
  if (s.qpack_max_table_capacity) put(kSettingQpackMaxTableCapacity, s.qpack_max_table_capacity);
  put(kSettingMaxFieldSectionSize, s.max_field_section_size);
  if (s.qpack_blocked_streams) put(kSettingQpackBlockedStreams, s.qpack_blocked_streams);
  if (s.enable_connect_protocol) put(kSettingEnableConnectProtocol, 1);
  if (s.h3_datagram) put(kSettingH3Datagram, 1);
  if (s.grease_n) put(0x1f * (*s.grease_n % (std::uint64_t{1} << 56)) + 0x21, *s.grease_n & 0x3f);

  std::vector<std::uint8_t> out;
  write_varint(kStreamControl, out);
  write_varint(kFrameSettings, out);
  write_varint(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::size_t max_datagram_payload(std::uint64_t peer_max_frame, std::size_t path_udp_payload, std::size_t dcid_len) {
  // A DATAGRAM frame is its type byte, the length and the payload.
  auto payload_within = [](std::uint64_t frame) -> std::uint64_t {
    if (frame < 2) return 0;
    std::uint64_t n = frame - 1;
    while (n > 0 && 1 + masque::varint_size(n) + n > frame) --n;
    return n;
  };
  const std::size_t overhead = 1 + dcid_len + 4 + 16;
  if (path_udp_payload <= overhead) return 0;
  return static_cast<std::size_t>(std::min(payload_within(peer_max_frame), payload_within(path_udp_payload - overhead)));
}

Result<std::optional<SettingsRead>, H3Error> read_settings_frame(std::span<const std::uint8_t> bytes) {
  auto type = read_varint(bytes);
  if (!type) return std::optional<SettingsRead>{};
  if (type->value != kFrameSettings) return err(H3Error{kH3MissingSettings, "control stream does not begin with SETTINGS"});
  auto len = read_varint(type->rest);
  if (!len) return std::optional<SettingsRead>{};
  if (len->value > kMaxSettingsFrame)
    return err(H3Error{kH3ExcessiveLoad, "SETTINGS frame of " + std::to_string(len->value) + " bytes exceeds limit"});
  if (len->rest.size() < len->value) return std::optional<SettingsRead>{};

  SettingsRead out;
  out.size = bytes.size() - len->rest.size() + len->value;
  auto payload = len->rest.first(len->value);
  std::vector<std::uint64_t> ids;
  while (!payload.empty()) {
    auto id = read_varint(payload);
    if (!id) return err(H3Error{kH3FrameError, "malformed SETTINGS frame"});
    auto value = read_varint(id->rest);
    if (!value) return err(H3Error{kH3FrameError, "malformed SETTINGS frame"});
    payload = value->rest;
    ids.push_back(id->value);
    switch (id->value) {
      case 0x00:
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
        return err(H3Error{kH3SettingsError, "SETTINGS carries an HTTP/2 setting"});
      case kSettingMaxFieldSectionSize:
        out.settings.max_field_section_size = value->value;
        break;
      case kSettingEnableConnectProtocol:
      case kSettingH3Datagram: {
        if (value->value > 1) return err(H3Error{kH3SettingsError, "SETTINGS value out of range"});
        (id->value == kSettingH3Datagram ? out.settings.h3_datagram : out.settings.enable_connect_protocol) =
            value->value == 1;
        break;
      }
      default:
        break;
    }
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
    return err(H3Error{kH3SettingsError, "SETTINGS repeats a setting"});
  return std::optional<SettingsRead>(std::move(out));
}

Result<PeerStreamGate::Step, H3Error> PeerStreamGate::feed(std::span<const std::uint8_t> data) {
  if (state_ == State::Open) {
    if (!buf_.empty()) std::vector<std::uint8_t>().swap(buf_);  // what we released last time has been handed on
    return Step{data, std::nullopt};
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  auto type = read_varint(buf_);
  if (!type) return Step{};
  if (state_ == State::Type) {
    if (type->value != kStreamControl) {
      state_ = State::Open;
      return Step{buf_, std::nullopt};
    }
    state_ = State::Control;
  }
  auto settings = read_settings_frame(type->rest);
  if (!settings) return err(std::move(settings).error());
  if (!*settings) return Step{};
  state_ = State::Open;
  return Step{buf_, std::move((*settings)->settings)};
}

}  // namespace teskal::transport::masque_h3
