#pragma once
// The JSON form of the pipe's records, written the same way by both programs: compact, members in declared
// order, absent optional members left out (never null). Reading stays with each program.

#include <string>

#include "protocol/rpc_messages.hpp"

namespace teskal::protocol {

void append_json(std::string& out, const Status& s);
void append_json(std::string& out, const DirectoryInfo& d);
void append_json(std::string& out, const IssueTokensRequest& r);
void append_json(std::string& out, const BlindedRequest& b);
void append_json(std::string& out, const TokenInfo& t);
void append_json(std::string& out, const WgKeyInfo& k);
void append_json(std::string& out, const RpcResult& r);
void append_json(std::string& out, const Id& id);

// Numbers and texts as the records write them.
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);
void append_text(std::string& out, std::string_view s);
void append_texts(std::string& out, const std::vector<std::string>& v);

}  // namespace teskal::protocol
