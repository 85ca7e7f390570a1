#include "service/connector/pins.hpp"

namespace teskal::service::connector {

std::vector<IpAddr> Pins::get(std::string_view host) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(host);
  return it == map_.end() ? std::vector<IpAddr>{} : it->second;
}

void Pins::set(std::string host, std::vector<IpAddr> addrs) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(std::move(host), std::move(addrs));
}

std::string Pins::debug() const {
  std::lock_guard lock(mu_);
  std::string out = "Pins {";
  bool first_host = true;
  for (const auto& [host, addrs] : map_) {
    out += first_host ? " " : ", ";
    first_host = false;
    out += "\"" + host + "\": [";
    for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? ", " : "") + addrs[i].to_string();
    out += "]";
  }
  return out + (first_host ? "}" : " }");
}

transport::Resolver make_resolver(std::shared_ptr<Pins> pins) {
  return [pins = std::move(pins)](std::string_view host, std::uint16_t port) -> std::optional<SocketAddr> {
    auto addrs = pins->get(host);
    if (addrs.empty()) return std::nullopt;
    return SocketAddr{addrs.front(), port};
  };
}

}  // namespace teskal::service::connector
