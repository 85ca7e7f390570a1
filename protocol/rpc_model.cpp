#include "protocol/rpc_model.hpp"

namespace teskal::protocol {

std::ostream& operator<<(std::ostream& os, const Status& s) {
  os << "Status { state: " << name(s.state);
  if (s.relay_id) os << ", relay_id: " << *s.relay_id;
  if (s.transport) os << ", transport: " << name(*s.transport);
  if (s.reason) os << ", reason: " << *s.reason;
  return os << ", kill_switch: " << name(s.kill_switch) << ", firewall_active: " << s.firewall_active
            << ", tokens_available: " << s.tokens_available << " }";
}

}  // namespace teskal::protocol
