#include "transport/masque/connect_ip_request.hpp"

namespace teskal::transport::masque {

std::string_view connect_ip_path() { return "/.well-known/masque/ip/*/*/"; }

std::optional<IpAddr> host_literal(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return IpAddr::parse(host);
}

namespace {

// RFC 3986 reg-name without percent-encoding: unreserved and sub-delims.
bool reg_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> authority(std::string_view host, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (auto ip = host_literal(host)) {
    std::string out;
    if (ip->is_v6()) out += '[';
    out += ip->to_string();
    if (ip->is_v6()) out += ']';
    out += ':';
    out += port_text;
    return out;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (!reg_name_char(c)) return std::nullopt;
  return std::string(host) + ":" + port_text;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::vector<HeaderField> ConnectIpRequest::fields() const {
  return {{":method", "CONNECT"}, {":protocol", "connect-ip"}, {":scheme", "https"},          {":authority", authority},
          {":path", path},        {"capsule-protocol", "?1"},  {kTokenHeader, token.expose()}};
}

Result<ConnectIpRequest, TransportError> build_connect_ip_request(std::string_view host, std::uint16_t port,
                                                                  const SecretString& token) {
  if (!valid_header_value(token.expose())) return err(TransportError::auth_rejected());
  auto auth = authority(host, port);
  if (!auth) return err(TransportError::io("relay host cannot form a URI authority"));
  return ConnectIpRequest{std::move(*auth), std::string(connect_ip_path()), token.clone()};
}

Result<void, TransportError> judge_status(unsigned status) {
  switch (status) {
    case 200: return ok_v;
    case 401:
    case 403:
    case 405:
    case 407: return err(TransportError::auth_rejected());
    case 501: return err(TransportError::unsupported());
    default: return err(TransportError::unreachable());
  }
}

}  // namespace teskal::transport::masque
