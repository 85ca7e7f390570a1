#pragma once
// IPv4 ICMP echo packets, built and checked by hand, for pings through a tunnel.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/ip.hpp"

namespace teskal::testing {

std::vector<std::uint8_t> icmp_echo_request(const IpAddr& src, const IpAddr& dst, std::uint16_t id, std::uint16_t seq,
                                            std::size_t payload = 56);
// Whether `packet` is the echo reply from `from` to a request with `id` and `seq`, checksums correct.
bool is_icmp_echo_reply(std::span<const std::uint8_t> packet, const IpAddr& from, std::uint16_t id,
                        std::uint16_t seq);
// The reply a host would give to an echo request; nothing for anything else.
std::optional<std::vector<std::uint8_t>> icmp_echo_reply_for(std::span<const std::uint8_t> request);

}  // namespace teskal::testing
