#include "transport/masque_h3/h3_control.hpp"

#include <gtest/gtest.h>

#include "transport/masque/varint.hpp"

namespace teskal::transport::masque_h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A SETTINGS frame with the given (id, value) pairs.
Bytes settings_frame(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pairs) {
  Bytes payload;
  for (auto [id, value] : pairs) {
    masque::write_varint(id, payload);
    masque::write_varint(value, payload);
  }
  Bytes out;
  masque::write_varint(kFrameSettings, out);
  masque::write_varint(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(H3Control, ReadsSettingsFrames) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<PeerSettings> expected;  // nothing: incomplete
    std::optional<std::uint64_t> error;
  };
  Bytes trailing = settings_frame({{kSettingH3Datagram, 1}});
  trailing.push_back(0x07);  // the next frame (GOAWAY) is not ours to read
  Bytes cut_value = settings_frame({{kSettingH3Datagram, 1}});
  cut_value[1] = 1;  // the length covers the id but not the value
  cut_value.resize(3);
  Bytes too_long{0x04, 0x80, 0x00, 0x40, 0x01};  // declares 16385 bytes
  const Case cases[] = {
      {"empty", {}, std::nullopt, std::nullopt},
      {"type only", {0x04}, std::nullopt, std::nullopt},
      {"value still on its way", Bytes{0x04, 0x04, 0x33}, std::nullopt, std::nullopt},
      {"no settings", settings_frame({}), PeerSettings{}, std::nullopt},
      {"all three",
       settings_frame({{kSettingEnableConnectProtocol, 1}, {kSettingH3Datagram, 1}, {kSettingMaxFieldSectionSize, 9000}}),
       PeerSettings{true, true, 9000}, std::nullopt},
      {"explicitly off", settings_frame({{kSettingEnableConnectProtocol, 0}, {kSettingH3Datagram, 0}}), PeerSettings{},
       std::nullopt},
      {"unknown and grease ignored", settings_frame({{0x21, 7}, {0x1f * 3 + 0x21, 1}, {kSettingQpackMaxTableCapacity, 4096}}),
       PeerSettings{}, std::nullopt},
      {"followed by another frame", trailing, PeerSettings{false, true, std::nullopt}, std::nullopt},
      {"first frame is not SETTINGS", Bytes{0x07, 0x01, 0x00}, std::nullopt, kH3MissingSettings},
      {"setting cut inside the frame", cut_value, std::nullopt, kH3FrameError},
      {"frame too large", too_long, std::nullopt, kH3ExcessiveLoad},
      {"repeated setting", settings_frame({{kSettingH3Datagram, 1}, {0x21, 0}, {kSettingH3Datagram, 1}}), std::nullopt,
       kH3SettingsError},
      {"HTTP/2 setting", settings_frame({{0x02, 0}}), std::nullopt, kH3SettingsError},
      {"boolean out of range", settings_frame({{kSettingH3Datagram, 2}}), std::nullopt, kH3SettingsError},
  };
  for (const auto& c : cases) {
    auto r = read_settings_frame(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, *c.error) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.expected.has_value()) << c.name;
    if (!c.expected) continue;
    EXPECT_EQ((*r)->settings, *c.expected) << c.name;
    EXPECT_EQ((*r)->size, c.name == std::string("followed by another frame") ? c.bytes.size() - 1 : c.bytes.size())
        << c.name;
  }
}

TEST(H3Control, OurPrefaceReadsBackAsAnnounced) {
  LocalSettings local;
  local.max_field_section_size = 16384;
  local.enable_connect_protocol = true;
  local.h3_datagram = true;
  local.grease_n = 200;
  const Bytes preface = control_stream_preface(local);
  ASSERT_EQ(preface[0], kStreamControl);
  auto r = read_settings_frame(std::span(preface).subspan(1));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->settings, (PeerSettings{true, true, 16384}));
  EXPECT_EQ((*r)->size, preface.size() - 1);

  LocalSettings plain;
  plain.max_field_section_size = 100;
  const Bytes p2 = control_stream_preface(plain);
  auto r2 = read_settings_frame(std::span(p2).subspan(1));
  ASSERT_TRUE(r2 && r2->has_value());
  EXPECT_EQ((*r2)->settings, (PeerSettings{false, false, 100}));
}

// Feeds `stream` to a gate in chunks of `chunk` bytes; returns what passed and the settings seen.
struct GateRun {
  Bytes passed;
  std::vector<PeerSettings> settings;
  std::optional<H3Error> error;
  std::size_t passed_before_settings = 0;
};
GateRun run_gate(const Bytes& stream, std::size_t chunk) {
  PeerStreamGate gate;
  GateRun out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto step = gate.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
    if (!step) {
      out.error = step.error();
      return out;
    }
    if (step->settings) {
      out.passed_before_settings = out.passed.size();
      out.settings.push_back(*step->settings);
    }
    out.passed.insert(out.passed.end(), step->pass.begin(), step->pass.end());
  }
  return out;
}

TEST(H3Control, GateHoldsTheControlStreamUntilItsSettings) {
  Bytes control{kStreamControl};
  const auto frame = settings_frame({{kSettingEnableConnectProtocol, 1}});
  control.insert(control.end(), frame.begin(), frame.end());
  control.insert(control.end(), {0x07, 0x01, 0x00});  // a GOAWAY after it
  Bytes qpack{0x02, 0x3f, 0xe1, 0x1f};                 // QPACK encoder stream
  Bytes grease{0x52, 0xbd, 1, 2, 3};                    // a reserved stream type
  for (std::size_t chunk : {1u, 2u, 3u, 100u}) {
    auto c = run_gate(control, chunk);
    ASSERT_FALSE(c.error) << chunk;
    EXPECT_EQ(c.passed, control) << chunk;
    ASSERT_EQ(c.settings.size(), 1u) << chunk;
    EXPECT_TRUE(c.settings[0].enable_connect_protocol);
    EXPECT_EQ(c.passed_before_settings, 0u) << "nothing of the control stream passes before its SETTINGS";

    for (const auto& other : {qpack, grease}) {
      auto o = run_gate(other, chunk);
      EXPECT_FALSE(o.error);
      EXPECT_EQ(o.passed, other) << chunk;
      EXPECT_TRUE(o.settings.empty());
    }
  }

  auto bad = run_gate(Bytes{kStreamControl, 0x00, 0x01, 0x00}, 2);  // DATA first
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, kH3MissingSettings);
}

TEST(H3Control, DatagramSizing) {
  // The HTTP datagram carries a quarter stream ID varint and a context ID byte before the packet.
  struct Case {
    std::size_t max_payload;
    std::uint64_t qsid;
    std::size_t packet;
    bool fits;
  };
  const Case cases[] = {
      {1200, 0, 1198, true},  {1200, 0, 1199, false}, {1200, 63, 1198, true},
      {1200, 64, 1197, true}, {1200, 64, 1198, false}, {0, 0, 1, false},
      {1200, 0, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fits_datagram(c.max_payload, c.qsid, c.packet), c.fits) << c.max_payload << " " << c.qsid << " " << c.packet;

  // Bounded by the peer's frame limit (type byte and length) and by one packet of the path (short header
  // with an 18-byte connection ID, longest packet number, tag).
  EXPECT_EQ(max_datagram_payload(65535, 1452, 18), 1452u - 39 - 3);
  EXPECT_EQ(max_datagram_payload(1000, 1452, 18), 1000u - 3);
  EXPECT_EQ(max_datagram_payload(65, 1452, 18), 63u);  // 1 + 1 + 63
  EXPECT_EQ(max_datagram_payload(0, 1452, 18), 0u);
  EXPECT_EQ(max_datagram_payload(65535, 30, 18), 0u);
  // Whatever it answers is accepted whole by the frame limit it came from.
  for (std::uint64_t frame : {2u, 64u, 65u, 66u, 16385u, 16386u, 16387u}) {
    const auto n = max_datagram_payload(frame, 65527, 0);
    EXPECT_LE(1 + masque::varint_size(n) + n, frame) << frame;
    EXPECT_GT(1 + masque::varint_size(n + 1) + n + 1, frame) << frame;
  }
}

}  // namespace
}  // namespace teskal::transport::masque_h3
