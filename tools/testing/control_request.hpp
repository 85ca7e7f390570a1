#pragma once
// One request to a local test peer's plain-HTTP control interface (127.0.0.1, no proxy, 30 s at most).

#include <optional>
#include <string>
#include <string_view>

namespace teskal::tools {

// The body of a 200 answer; otherwise nothing, and a line on standard error naming `peer`.
std::optional<std::string> control_request(std::string_view peer, int port, std::string_view method,
                                           std::string_view path, std::string_view body = {});

}  // namespace teskal::tools
