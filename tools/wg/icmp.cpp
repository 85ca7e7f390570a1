#include "tools/wg/icmp.hpp"

#include <algorithm>

namespace teskal::testing {
namespace {

std::uint16_t checksum(std::span<const std::uint8_t> b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += std::uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2) sum += std::uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::vector<std::uint8_t> build(const IpAddr& src, const IpAddr& dst, std::uint8_t type,
                                std::span<const std::uint8_t> icmp_body) {
  std::vector<std::uint8_t> p(20 + 4 + icmp_body.size(), 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  std::copy_n(src.data(), 4, &p[12]);
  std::copy_n(dst.data(), 4, &p[16]);
  put16(&p[10], checksum(std::span(p).first(20)));
  p[20] = type;
  std::copy(icmp_body.begin(), icmp_body.end(), p.begin() + 24);
  put16(&p[22], checksum(std::span(p).subspan(20)));
  return p;
}

}  // namespace

std::vector<std::uint8_t> icmp_echo_request(const IpAddr& src, const IpAddr& dst, std::uint16_t id, std::uint16_t seq,
                                            std::size_t payload) {
  std::vector<std::uint8_t> body(4 + payload);
  put16(&body[0], id);
  put16(&body[2], seq);
  for (std::size_t i = 0; i < payload; ++i) body[4 + i] = static_cast<std::uint8_t>(i);
  return build(src, dst, 8, body);
}

bool is_icmp_echo_reply(std::span<const std::uint8_t> p, const IpAddr& from, std::uint16_t id, std::uint16_t seq) {
  if (p.size() < 28 || p[0] != 0x45 || p[9] != 1 || get16(&p[2]) != p.size()) return false;
  if (checksum(p.first(20)) != 0 || checksum(p.subspan(20)) != 0) return false;
  return std::equal(p.begin() + 12, p.begin() + 16, from.data()) && p[20] == 0 && get16(&p[24]) == id &&
         get16(&p[26]) == seq;
}

std::optional<std::vector<std::uint8_t>> icmp_echo_reply_for(std::span<const std::uint8_t> q) {
  if (q.size() < 28 || q[0] != 0x45 || q[9] != 1 || q[20] != 8 || get16(&q[2]) != q.size()) return std::nullopt;
  auto src = IpAddr::v4(q[12], q[13], q[14], q[15]);
  auto dst = IpAddr::v4(q[16], q[17], q[18], q[19]);
  return build(dst, src, 0, q.subspan(24));
}

}  // namespace teskal::testing
