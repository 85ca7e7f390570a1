#pragma once
// The public web PKI roots built into the program (generated at build time from Debian's ca-certificates).

#include <cstddef>
#include <string_view>

namespace teskal::transport::tls {

extern const std::size_t kBuiltInAnchorCount;
// Every root as a PEM certificate, one after the other.
extern const std::string_view kBuiltInAnchorsPem;

}  // namespace teskal::transport::tls
