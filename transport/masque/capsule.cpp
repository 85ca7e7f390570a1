#include "transport/masque/capsule.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

namespace teskal::transport::masque {

std::string CapsuleError::display() const {
  switch (kind) {
    case Kind::TooLarge: return "capsule value of " + std::to_string(length) + " bytes exceeds limit";
    case Kind::Truncated: return "capsule value truncated";
    case Kind::Invalid: return "invalid capsule: " + reason;
  }
  return "invalid capsule: " + reason;
}

namespace {

struct Family {
  std::size_t bytes;
  unsigned max_prefix;
};

std::optional<Family> family_of(std::uint8_t version) {
  if (version == 4) return Family{4, 32};
  if (version == 6) return Family{16, 128};
  return std::nullopt;
}

IpAddr addr_from(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return IpAddr::v4({b[0], b[1], b[2], b[3]});
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), b.data(), 16);
  return IpAddr::v6(a);
}

std::uint8_t version_of(const IpAddr& a) { return a.is_v4() ? 4 : 6; }

void put_addr(const IpAddr& a, std::vector<std::uint8_t>& out) { out.insert(out.end(), a.data(), a.data() + a.size()); }

Result<std::vector<AssignedAddress>, CapsuleError> parse_addresses(std::span<const std::uint8_t> v, bool request) {
  std::vector<AssignedAddress> out;
  std::unordered_set<std::uint64_t> seen;
  while (!v.empty()) {
    auto id = read_varint(v);
    if (!id || id->rest.empty()) return err(CapsuleError::truncated());
    v = id->rest;
    auto fam = family_of(v[0]);
    if (!fam) return err(CapsuleError::invalid("ip version"));
    v = v.subspan(1);
    if (v.size() < fam->bytes + 1) return err(CapsuleError::truncated());
    AssignedAddress entry{id->value, addr_from(v.first(fam->bytes)), v[fam->bytes]};
    v = v.subspan(fam->bytes + 1);
    if (entry.prefix_len > fam->max_prefix) return err(CapsuleError::invalid("prefix length"));
    if (request) {
      if (entry.request_id == 0) return err(CapsuleError::invalid("zero request id"));
      if (!seen.insert(entry.request_id).second) return err(CapsuleError::invalid("duplicate request id"));
    }
    out.push_back(entry);
  }
  return out;
}

Result<std::vector<IpAddressRange>, CapsuleError> parse_ranges(std::span<const std::uint8_t> v) {
  std::vector<IpAddressRange> out;
  while (!v.empty()) {
    const std::uint8_t version = v[0];
    auto fam = family_of(version);
    if (!fam) return err(CapsuleError::invalid("ip version"));
    if (v.size() < 1 + 2 * fam->bytes + 1) return err(CapsuleError::truncated());
    IpAddressRange r{addr_from(v.subspan(1, fam->bytes)), addr_from(v.subspan(1 + fam->bytes, fam->bytes)),
                     v[1 + 2 * fam->bytes]};
    v = v.subspan(2 + 2 * fam->bytes);
    if (r.start > r.end) return err(CapsuleError::invalid("range start after end"));
    if (!out.empty()) {
      const auto& prev = out.back();
      const std::uint8_t prev_version = version_of(prev.start);
      const bool ordered = version > prev_version ||
                           (version == prev_version && (r.ip_protocol > prev.ip_protocol ||
                                                        (r.ip_protocol == prev.ip_protocol && r.start > prev.end)));
      if (!ordered) return err(CapsuleError::invalid("ranges unordered or overlapping"));
    }
    out.push_back(r);
  }
  return out;
}

void write_addresses(const std::vector<AssignedAddress>& list, std::vector<std::uint8_t>& value) {
  for (const auto& a : list) {
    write_varint(a.request_id, value);
    value.push_back(version_of(a.address));
    put_addr(a.address, value);
    value.push_back(a.prefix_len);
  }
}

bool usable(const IpAddr& a) {
  const auto& b = a.raw();
  if (a.is_v4()) {
    const std::uint32_t v = a.v4_u32();
    if (v == 0 || v == 0xffffffffu) return false;
    if (b[0] == 127) return false;                 // 127.0.0.0/8
    if (b[0] == 169 && b[1] == 254) return false;  // 169.254.0.0/16
    if ((b[0] & 0xf0) == 224) return false;        // 224.0.0.0/4
    return true;
  }
  if (a.is_unspecified() || a.is_loopback()) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                           // ff00::/8
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return false;  // ::ffff:0:0/96
  return true;
}

}  // namespace

void encode_capsule(const Capsule& capsule, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> value;
  std::uint64_t type = 0;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DatagramCapsule>) {
          type = kCapsuleDatagram;
          value = c.payload;
        } else if constexpr (std::is_same_v<T, AddressAssignCapsule>) {
          type = kCapsuleAddressAssign;
          write_addresses(c.addresses, value);
        } else if constexpr (std::is_same_v<T, AddressRequestCapsule>) {
          type = kCapsuleAddressRequest;
          write_addresses(c.addresses, value);
        } else if constexpr (std::is_same_v<T, RouteAdvertisementCapsule>) {
          type = kCapsuleRouteAdvertisement;
          for (const auto& r : c.ranges) {
            value.push_back(version_of(r.start));
            put_addr(r.start, value);
            put_addr(r.end, value);
            value.push_back(r.ip_protocol);
          }
        } else {
          type = c.type;
          value = c.value;
        }
      },
      capsule);
  write_varint(type, out);
  write_varint(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

Result<std::optional<CapsuleHeader>, CapsuleError> peek_capsule(std::span<const std::uint8_t> bytes) {
  auto type = read_varint(bytes);
  if (!type) return std::optional<CapsuleHeader>{};
  auto len = read_varint(type->rest);
  if (!len) return std::optional<CapsuleHeader>{};
  if (len->value > kMaxCapsuleValue) return err(CapsuleError::too_large(len->value));
  if (len->rest.size() < len->value) return std::optional<CapsuleHeader>{};
  return std::optional<CapsuleHeader>{
      CapsuleHeader{type->value, bytes.size() - len->rest.size(), static_cast<std::size_t>(len->value)}};
}

Result<Capsule, CapsuleError> parse_capsule_value(std::uint64_t type, std::span<const std::uint8_t> value) {
  switch (type) {
    case kCapsuleDatagram: return Capsule{DatagramCapsule{{value.begin(), value.end()}}};
    case kCapsuleAddressAssign:
    case kCapsuleAddressRequest: {
      auto list = parse_addresses(value, type == kCapsuleAddressRequest);
      if (!list) return err(std::move(list).error());
      if (type == kCapsuleAddressAssign) return Capsule{AddressAssignCapsule{std::move(*list)}};
      return Capsule{AddressRequestCapsule{std::move(*list)}};
    }
    case kCapsuleRouteAdvertisement: {
      auto ranges = parse_ranges(value);
      if (!ranges) return err(std::move(ranges).error());
      return Capsule{RouteAdvertisementCapsule{std::move(*ranges)}};
    }
    default: return Capsule{OtherCapsule{type, {value.begin(), value.end()}}};
  }
}

Result<std::optional<Capsule>, CapsuleError> decode_capsule(std::vector<std::uint8_t>& buffer) {
  auto head = peek_capsule(buffer);
  if (!head) return err(std::move(head).error());
  if (!*head) return std::optional<Capsule>{};
  const auto& h = **head;
  auto capsule = parse_capsule_value(h.type, std::span(buffer).subspan(h.header_size, h.value_size));
  if (!capsule) return err(std::move(capsule).error());
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(h.wire_size()));
  return std::optional<Capsule>{std::move(*capsule)};
}

Capsule datagram_capsule(std::span<const std::uint8_t> packet) {
  DatagramCapsule d;
  d.payload.reserve(packet.size() + 1);
  d.payload.push_back(0x00);
  d.payload.insert(d.payload.end(), packet.begin(), packet.end());
  return Capsule{std::move(d)};
}

void write_datagram_capsule(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + datagram_capsule_size(packet.size()));
  std::uint8_t* p = out.data() + at;
  p += put_varint(kCapsuleDatagram, p);
  p += put_varint(packet.size() + 1, p);
  *p++ = 0x00;
  if (!packet.empty()) std::memcpy(p, packet.data(), packet.size());
}

void write_h3_datagram_payload(std::uint64_t quarter_stream_id, std::span<const std::uint8_t> packet,
                               std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + varint_size(quarter_stream_id) + 1 + packet.size());
  std::uint8_t* p = out.data() + at;
  p += put_varint(quarter_stream_id, p);
  *p++ = 0x00;
  if (!packet.empty()) std::memcpy(p, packet.data(), packet.size());
}

std::vector<std::uint8_t> h3_datagram_payload(std::uint64_t quarter_stream_id, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  write_h3_datagram_payload(quarter_stream_id, packet, out);
  return out;
}

std::optional<H3Datagram> parse_h3_datagram(std::span<const std::uint8_t> bytes) noexcept {
  auto qsid = read_varint(bytes);
  if (!qsid) return std::nullopt;
  auto ctx = read_varint(qsid->rest);
  if (!ctx) return std::nullopt;
  return H3Datagram{qsid->value, ctx->value, ctx->rest};
}

std::vector<IpNetwork> usable_addresses(std::span<const AssignedAddress> assigned) {
  std::vector<IpNetwork> out;
  bool have_v4 = false, have_v6 = false;
  for (const auto& a : assigned) {
    if (!usable(a.address)) continue;
    bool& have = a.address.is_v4() ? have_v4 : have_v6;
    if (have) continue;
    have = true;
    out.push_back(IpNetwork{a.address, static_cast<std::uint8_t>(a.address.is_v4() ? 32 : 128)});
  }
  return out;
}

std::span<std::uint8_t> CapsuleStream::prepare(std::size_t n) {
  if (buf_.size() - tail_ < n) {
    // Moving the pending bytes to the front pays off only once at least as much has been consumed as is
    // pending; otherwise the buffer grows, so a large backlog is not moved again for every read.
    if (head_ > 0 && head_ >= tail_ - head_) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    if (buf_.size() - tail_ < n) buf_.resize(std::max(tail_ + n, buf_.size() * 2));
  }
  return {buf_.data() + tail_, n};
}

void CapsuleStream::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void CapsuleStream::consume(std::size_t n) noexcept {
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
}

Result<std::optional<Capsule>, CapsuleError> CapsuleStream::next() {
  auto head = peek_capsule(pending());
  if (!head) return err(std::move(head).error());
  if (!*head) return std::optional<Capsule>{};
  const auto& h = **head;
  auto capsule = parse_capsule_value(h.type, pending().subspan(h.header_size, h.value_size));
  if (!capsule) return err(std::move(capsule).error());
  consume(h.wire_size());
  return std::optional<Capsule>{std::move(*capsule)};
}

Result<std::optional<CapsuleStream::Event>, CapsuleError> CapsuleStream::receive(std::span<std::uint8_t> packet) {
  auto head = peek_capsule(pending());
  if (!head) return err(std::move(head).error());
  if (!*head) return std::optional<Event>{};
  const auto h = **head;
  const auto value = pending().subspan(h.header_size, h.value_size);
  Event ev;
  switch (h.type) {
    case kCapsuleDatagram: {
      // The hot path: copied straight from the stream into the caller's packet buffer.
      auto ctx = read_varint(value);
      if (ctx && ctx->value == 0) {
        ev.kind = Event::Kind::Packet;
        ev.length = std::min(ctx->rest.size(), packet.size());
        if (ev.length) std::memcpy(packet.data(), ctx->rest.data(), ev.length);
      }
      break;
    }
    case kCapsuleAddressAssign:
    case kCapsuleAddressRequest:
    case kCapsuleRouteAdvertisement: {
      auto capsule = parse_capsule_value(h.type, value);
      if (!capsule) return err(std::move(capsule).error());
      if (auto* assign = std::get_if<AddressAssignCapsule>(&*capsule)) {
        ev.kind = Event::Kind::Addresses;
        ev.addresses = usable_addresses(assign->addresses);
      }
      break;
    }
    default: break;
  }
  consume(h.wire_size());
  return std::optional<Event>{std::move(ev)};
}

}  // namespace teskal::transport::masque
