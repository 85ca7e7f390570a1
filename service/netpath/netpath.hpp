#pragma once
// The pure half of the network-path watch: the best default route per family and how two such snapshots
// differ. The driver keeps the previous snapshot and decides what each change means.

#include <cstdint>
#include <optional>
#include <span>

#include "service/netpath/path_snapshot.hpp"

namespace teskal::service::netpath {

// Per family, the row with the lowest metric (then the lower interface LUID, then the earlier row), leaving
// out rows on `exclude` (the tunnel's own interface).
PathSnapshot best_routes(std::span<const DefaultRoute> rows, std::optional<std::uint64_t> exclude);

// Nothing when the snapshots are equal.
std::optional<PathChange> classify_change(const PathSnapshot& old_path, const PathSnapshot& new_path);

}  // namespace teskal::service::netpath
