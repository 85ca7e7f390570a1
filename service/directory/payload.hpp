#pragma once
// The directory document: the JSON text inside a signed envelope. Records may be written as objects (members
// in any order, unknown ones skipped, repeats refused) or as arrays of their values in declaration order.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/model.hpp"

namespace teskal::service::directory {

// Reads one whole document; the error names the line and column in `text`.
Result<core::Directory, json::Error> read_directory(std::string_view text);
inline Result<core::Directory, json::Error> read_directory(std::span<const std::uint8_t> bytes) {
  return read_directory(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The records one at a time, for readers of documents that embed them.
Result<core::Directory, json::Error> read_directory(json::Value v);
Result<core::Relay, json::Error> read_relay(json::Value v);
Result<core::Endpoint, json::Error> read_endpoint(json::Value v);
Result<core::IssuerKey, json::Error> read_issuer_key(json::Value v);

}  // namespace teskal::service::directory
