#pragma once
// The desktop program's side of the pipe protocol: requests written as single lines, the service's lines
// read back into responses and notifications, and the status written for the web front end.
//
// Reading is strict in the ways the program relies on: a line is at most 524,289 bytes with its line feed,
// valid UTF-8, exactly one JSON value nested at most 128 deep; a response's "jsonrpc" must be "2.0"; the
// result kinds are tried in a fixed order (Status, DirectoryInfo, BlindedRequest, TokenInfo, WgKeyInfo) and
// the first whose required members are all there and well typed wins; a repeated member or an unknown
// enumeration name fails its kind. A line no kind accepts reads as one fixed text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/windows/service_client/io_error.hpp"
#include "common/result.hpp"
#include "protocol/rpc_messages.hpp"

namespace teskal::ui::service_client {

// The longest line the service sends, its line feed included.
inline constexpr std::size_t kMaxLineBytes = protocol::kMaxLine + 1;
inline constexpr std::size_t kMaxNesting = 128;
inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNoMatchingMessage = "data did not match any variant of untagged enum ServerMessage";

// One request as one line: compact JSON, members in protocol order, "params" only for methods with data,
// and a single "\n".
std::string encode_request(const protocol::Request& request);

// Where a reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // At most out.size() bytes; 0 at the end of the stream.
  virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
};

// Lines over a byte source, through a buffer of kReadBufferSize bytes.
class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(source), buf_(kReadBufferSize) {}
  // The bytes up to and including the next "\n", at most kMaxLineBytes (the rest of a longer line stays
  // for the next call). False when the stream ended before the line's first byte. A read error loses the
  // bytes of the line read so far.
  Result<bool, IoError> read_line(std::string& line);

 private:
  ByteSource& source_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct StreamClosed {
  friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
};
using ServerMessage = std::variant<protocol::Response, protocol::Notification>;
using ReadOutcome = std::variant<protocol::Response, protocol::Notification, StreamClosed>;

// One line as read (its "\n" and a "\r" before it allowed). Errors have kind InvalidData and the display
// text: kInvalidUtf8, the JSON reader's message with its position, or kNoMatchingMessage.
Result<ServerMessage, IoError> decode_server_message(std::string_view line);
// The next message, or StreamClosed when the stream ended before a new line began. The line's buffer is
// released before it returns.
Result<ReadOutcome, IoError> read_server_message(LineReader& reader);

// The status as the web front end receives it (event payload and command result alike).
std::string status_to_json(const protocol::Status& status);
std::string to_command_result(protocol::Status status);

}  // namespace teskal::ui::service_client
