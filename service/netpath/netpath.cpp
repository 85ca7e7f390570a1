#include "service/netpath/netpath.hpp"

namespace teskal::service::netpath {

PathSnapshot best_routes(std::span<const DefaultRoute> rows, std::optional<std::uint64_t> exclude) {
  const DefaultRoute* best_v4 = nullptr;
  const DefaultRoute* best_v6 = nullptr;
  for (const auto& r : rows) {
    if (exclude && r.interface_luid == *exclude) continue;
    const DefaultRoute*& best = r.next_hop.is_v4() ? best_v4 : best_v6;
    // Strict comparison keeps the earlier row on full equality.
    if (!best || r.metric < best->metric || (r.metric == best->metric && r.interface_luid < best->interface_luid))
      best = &r;
  }
  auto entry = [](const DefaultRoute* r) -> std::optional<PathEntry> {
    if (!r) return std::nullopt;
    return PathEntry{r->interface_luid, r->next_hop, r->source};
  };
  return PathSnapshot{entry(best_v4), entry(best_v6)};
}

std::optional<PathChange> classify_change(const PathSnapshot& o, const PathSnapshot& n) {
  if (o == n) return std::nullopt;
  if (!o.ipv4 && !o.ipv6) return PathChange::Available;
  if (!n.ipv4 && !n.ipv6) return PathChange::Lost;

  bool changed = false, gateway = false, appeared = false;
  for (auto [a, b] : {std::pair{&o.ipv4, &n.ipv4}, std::pair{&o.ipv6, &n.ipv6}}) {
    if (*a && !*b) {
      changed = true;
    } else if (!*a && *b) {
      appeared = true;
    } else if (*a && *b) {
      if ((*a)->interface_luid != (*b)->interface_luid || (*a)->source != (*b)->source)
        changed = true;
      else if ((*a)->next_hop != (*b)->next_hop)
        gateway = true;
    }
  }
  if (changed) return PathChange::Changed;
  if (gateway) return PathChange::GatewayChanged;
  if (appeared) return PathChange::Available;
  return std::nullopt;  // unreachable: the snapshots differ
}

}  // namespace teskal::service::netpath
