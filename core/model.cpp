#include "core/model.hpp"

namespace teskal::core {

std::ostream& operator<<(std::ostream& os, const Endpoint& e) {
  os << "Endpoint { transport: " << enum_name(e.transport, kTransportKindDiag) << ", host: \"" << e.host
     << "\", port: " << e.port << ", port_range_end: ";
  if (e.port_range_end) os << "Some(" << *e.port_range_end << ")"; else os << "None";
  os << ", wg_public_key: ";
  if (e.wg_public_key) os << "Some(\"" << *e.wg_public_key << "\")"; else os << "None";
  os << ", addrs: [";
  for (std::size_t i = 0; i < e.addrs.size(); ++i) os << (i ? ", " : "") << e.addrs[i];
  return os << "] }";
}

std::ostream& operator<<(std::ostream& os, const Relay& r) {
  os << "Relay { id: \"" << r.id << "\", country: \"" << r.country << "\", city: \"" << r.city
     << "\", hosting: " << enum_name(r.hosting, kHostingDiag) << ", endpoints: [";
  for (std::size_t i = 0; i < r.endpoints.size(); ++i) os << (i ? ", " : "") << r.endpoints[i];
  return os << "], weight: " << r.weight << " }";
}

std::ostream& operator<<(std::ostream& os, const IssuerKey& k) {
  return os << "IssuerKey { key_id: \"" << k.key_id << "\", public_key: \"" << k.public_key
            << "\", not_after: " << k.not_after << ", class: " << enum_name(k.token_class, kTokenClassDiag) << " }";
}

}  // namespace teskal::core
