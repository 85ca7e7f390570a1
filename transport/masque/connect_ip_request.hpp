#pragma once
// The CONNECT-IP request both MASQUE transports send, and how its response status is judged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "core/transport_error.hpp"

namespace teskal::transport::masque {

using core::TransportError;

inline constexpr std::string_view kTokenHeader = "teskal-token";

// "/.well-known/masque/ip/*/*/": any target, any IP protocol.
std::string_view connect_ip_path();

// An endpoint host written as an IP address, with or without square brackets.
std::optional<IpAddr> host_literal(std::string_view host);

// "host:port", with an IPv6 literal in brackets; nothing when the host cannot form a URI authority.
std::optional<std::string> authority(std::string_view host, std::uint16_t port);

// Any byte below 32 other than tab, or 127, cannot travel in a header value.
bool valid_header_value(std::string_view value);

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// An extended CONNECT with protocol "connect-ip" over https, then "capsule-protocol: ?1" and the token.
// Header names are lower case, as HTTP/2 and HTTP/3 carry them.
struct ConnectIpRequest {
  std::string authority;
  std::string path;
  SecretString token;

  std::string uri() const { return "https://" + authority + path; }
  // Pseudo-headers first, then the two headers; the views point into this request.
  std::vector<HeaderField> fields() const;
};

// AuthRejected for a token that is not a valid header value; Io when the host cannot form an authority.
Result<ConnectIpRequest, TransportError> build_connect_ip_request(std::string_view host, std::uint16_t port,
                                                                  const SecretString& token);

// 200 goes on; 401, 403, 405 and 407 are AuthRejected; 501 Unsupported; anything else Unreachable.
Result<void, TransportError> judge_status(unsigned status);

}  // namespace teskal::transport::masque
