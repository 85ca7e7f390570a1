/*
 * Pins the client codec's wire format. The tests check the exact request lines, the decoding of
 * server lines into responses and notifications, the lines that are refused, the nesting limit,
 * status serialization, and line reading from a byte stream. ChunkSource stands in for a pipe: it
 * hands out data in arbitrary pieces, and then an end or an error. LineReader over it feeds
 * read_server_message, which is the same pairing the status watcher uses.
 */
#include "apps/windows/service_client/client_codec.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace teskal::ui::service_client {
namespace {

using namespace protocol;

// The id is fixed at 1, so every expected line carries "id":1.
std::string encode(Call call) { return encode_request(Request{Id{std::uint64_t{1}}, std::move(call)}); }

TEST(EncodeRequest, ExactLines) {
  struct Case {
    Call call;
    std::string_view line;
  } cases[] = {
      {ConnectParams{"se-got-001", KillSwitchMode::WhileConnecting, true},
       R"({"jsonrpc":"2.0","id":1,"method":"connect","params":{"relay_id":"se-got-001","kill_switch":"while_connecting","allow_lan":true}})"},
      {NoParams<Method::Disconnect>{}, R"({"jsonrpc":"2.0","id":1,"method":"disconnect"})"},
      {SetKillSwitchParams{KillSwitchMode::Persistent},
       R"({"jsonrpc":"2.0","id":1,"method":"set_kill_switch","params":{"kill_switch":"persistent"}})"},
      {NoParams<Method::Status>{}, R"({"jsonrpc":"2.0","id":1,"method":"status"})"},
      {NoParams<Method::Subscribe>{}, R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})"},
      {LoadDirectoryParams{{"k\"1", "cGF5", "c2ln", "teskal/directory/v1"}},
       R"({"jsonrpc":"2.0","id":1,"method":"load_directory","params":{"envelope":{"key_id":"k\"1","payload":"cGF5","signature":"c2ln","domain":"teskal/directory/v1"}}})"},
      {BlindTokensParams{"kid", 32},
       R"({"jsonrpc":"2.0","id":1,"method":"blind_tokens","params":{"key_id":"kid","count":32}})"},
      {StoreTokensParams{"kid", {{"czE=", "czI="}}},
       R"({"jsonrpc":"2.0","id":1,"method":"store_tokens","params":{"key_id":"kid","response":{"blind_signatures":["czE=","czI="]}}})"},
      {NoParams<Method::ForgetTokens>{}, R"({"jsonrpc":"2.0","id":1,"method":"forget_tokens"})"},
      {NoParams<Method::WgPublicKey>{}, R"({"jsonrpc":"2.0","id":1,"method":"wg_public_key"})"},
      {NoParams<Method::RotateWgKey>{}, R"({"jsonrpc":"2.0","id":1,"method":"rotate_wg_key"})"},
      {WgInterface{{"10.64.0.2/32", "fc00:bbbb::2/128"}, {*IpAddr::parse("10.64.0.1"), *IpAddr::parse("fc00:0:0:0:0:0:0:1")}},
       R"({"jsonrpc":"2.0","id":1,"method":"set_wg_interface","params":{"addresses":["10.64.0.2/32","fc00:bbbb::2/128"],"dns":["10.64.0.1","fc00::1"]}})"},
      {WgInterface{}, R"({"jsonrpc":"2.0","id":1,"method":"set_wg_interface","params":{"addresses":[],"dns":[]}})"},
  };
  // Each request is one compact JSON object followed by a line feed. Members without parameters
  // have no "params". The quote in the key id is escaped.
  for (auto& c : cases) EXPECT_EQ(encode(c.call), std::string(c.line) + "\n");
  // A text id holding a line feed is escaped, so the request still takes one line.
  EXPECT_EQ(encode_request(Request{Id{std::string("a\n")}, NoParams<Method::Status>{}}),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\\n\",\"method\":\"status\"}\n");
}

// Members in the order status_to_json writes them; the serialization test compares against this
// exact text.
constexpr std::string_view kStatus =
    R"({"protocol_version":5,"state":"connected","relay_id":"se-1","transport":"masque_h3","reason":"r","kill_switch":"persistent","firewall_active":true,"tokens_available":9})";

Status full_status() {
  Status s;
  s.state = ConnState::Connected;
  s.relay_id = "se-1";
  s.transport = TransportKind::MasqueH3;
  s.reason = "r";
  s.kill_switch = KillSwitchMode::Persistent;
  s.firewall_active = true;
  s.tokens_available = 9;
  return s;
}

// Wraps a result in a response envelope with id 1 and a trailing line feed.
std::string response(std::string_view result) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(result) + "}\n";
}

// Null when decoding failed, the line was a notification, or the response carried an error.
const RpcResult* result_of(const Result<ServerMessage, IoError>& m) {
  if (!m) return nullptr;
  auto* r = std::get_if<Response>(&*m);
  return r ? r->result() : nullptr;
}

// Null and absent nullable members decode alike, and unknown members are ignored. tokens_available
// reaches 4294967295 and serial reaches 18446744073709551615, the largest 32-bit and 64-bit
// unsigned values.
TEST(DecodeServerMessage, ResultKindsInTheirOrder) {
  struct Case {
    std::string result;
    RpcResult want;
  } cases[] = {
      {std::string(kStatus), full_status()},
      {R"({"protocol_version":99,"state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":0})",
       Status{99, ConnState::Idle, {}, {}, {}, KillSwitchMode::Off, false, 0}},
      {R"({"protocol_version":5,"state":"failed","relay_id":null,"transport":null,"reason":null,"kill_switch":"while_connecting","firewall_active":false,"tokens_available":4294967295,"extra":[1]})",
       Status{5, ConnState::Failed, {}, {}, {}, KillSwitchMode::WhileConnecting, false, 4294967295u}},
      {R"({"serial":18446744073709551615,"relays":[{"id":"a","country":"SE","city":"Malmö","x":1}],"issuer_key_ids":["k"]})",
       DirectoryInfo{18446744073709551615u, {{"a", "SE", "Malmö"}}, {"k"}}},
      {R"({"request":{"class":"dedicated_ip","key_id":"k","blinded_messages":["bQ=="]}})",
       BlindedRequest{{TokenClass::DedicatedIp, "k", {"bQ=="}}}},
      {R"({"stored":32,"tokens_available":40})", TokenInfo{32, 40}},
      {R"({"wg_public_key":"K","interface_set":true})", WgKeyInfo{"K", true}},
      // Members of two kinds: the earlier kind wins.
      {R"({"stored":1,"tokens_available":2,"protocol_version":5,"state":"idle","kill_switch":"off","firewall_active":false})",
       Status{5, ConnState::Idle, {}, {}, {}, KillSwitchMode::Off, false, 2}},
  };
  for (const auto& c : cases) {
    auto m = decode_server_message(response(c.result));
    // On failure the decoder's message is printed with the line.
    ASSERT_TRUE(result_of(m)) << c.result << ": " << (m ? "" : m.error().message);
    EXPECT_EQ(*result_of(m), c.want) << c.result;
  }
}

TEST(DecodeServerMessage, EnvelopeRules) {
  auto decoded = [](std::string_view line) { return decode_server_message(line); };
  // The first of "result" and "error" decides; the other is ignored, even when it would not decode.
  auto m = decoded(R"({"error":{"code":-32001,"message":"directory_rejected"},"result":{"stored":1},"jsonrpc":"2.0","id":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*std::get<Response>(*m).error(), (RpcError{-32001, "directory_rejected"}));
  // "error":7 is not an error object but is never looked at, because "result" comes first. With no
  // "id" member the id is empty.
  m = decoded(R"({"jsonrpc":"2.0","result":{"stored":1,"tokens_available":2},"error":7})");
  ASSERT_TRUE(result_of(m));
  EXPECT_FALSE(std::get<Response>(*m).id.has_value());
  // Ids: number, text, null or absent; none is compared.
  m = decoded(R"({"jsonrpc":"2.0","id":"7","error":{"code":-32002,"message":"not_console_session"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Response>(*m).id, Id{std::string("7")});
  // The smallest 32-bit code is accepted; one past the largest is refused in Refusals.
  m = decoded(R"({"jsonrpc":"2.0","id":null,"error":{"code":-2147483648,"message":""}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Response>(*m).error()->code, INT32_MIN);
  // A notification's method is not compared; a line that is both a response and a notification is a response.
  m = decoded(std::string(R"({"jsonrpc":"2.0","method":"anything","params":)") + std::string(kStatus) + "}\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Notification>(*m), (Notification{"anything", full_status()}));
  // Holds both "method" and "result"; it decodes as a response with a TokenInfo result.
  m = decoded(std::string(R"({"jsonrpc":"2.0","method":"status_changed","params":)") + std::string(kStatus) +
              R"(,"result":{"stored":1,"tokens_available":2}})");
  ASSERT_TRUE(result_of(m));
  EXPECT_TRUE(std::holds_alternative<TokenInfo>(*result_of(m)));
}

TEST(DecodeServerMessage, Refusals) {
  const std::string no_match(kNoMatchingMessage);
  std::string status_without_tokens(kStatus);
  // 21 is the length of `,"tokens_available":9`, so this removes that required member from the
  // status.
  status_without_tokens.replace(status_without_tokens.find(R"(,"tokens_available":9)"), 21, "");
  struct Case {
    std::string line;
    // Refused lines include duplicate members, a wrong or non-text jsonrpc, unknown or wrongly
    // cased enum values, integers out of range or written with a fraction, results that are not
    // objects, negative or fractional ids, an envelope with neither result nor error, a
    // notification without params, and a top-level array. They also include bytes that are not
    // UTF-8, truncated JSON, an empty line, two values on one line, and text after the line feed.
    std::string error;  // empty: any JSON reader message with a position
  } cases[] = {
      {response(R"({"stored":"1","tokens_available":2})"), no_match},
      {std::string(R"({"jsonrpc":"2.1","id":1,"result":)") + std::string(kStatus) + "}", no_match},
      {std::string(R"({"id":1,"result":)") + std::string(kStatus) + "}", no_match},
      {std::string(R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"result":)") + std::string(kStatus) + "}", no_match},
      {std::string(R"({"jsonrpc":"2.0","id":1,"id":2,"result":)") + std::string(kStatus) + "}", no_match},
      {std::string(R"({"jsonrpc":2.0,"id":1,"result":)") + std::string(kStatus) + "}", no_match},
      {response(R"({"protocol_version":5,"state":"idle","state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":0})"), no_match},
      {response(R"({"protocol_version":5,"state":"paused","kill_switch":"off","firewall_active":false,"tokens_available":0})"), no_match},
      {response(R"({"protocol_version":5,"state":"Idle","kill_switch":"off","firewall_active":false,"tokens_available":0})"), no_match},
      {response(R"({"protocol_version":5,"state":"idle","transport":"quic","kill_switch":"off","firewall_active":false,"tokens_available":0})"), no_match},
      {response(R"({"protocol_version":5,"state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":-1})"), no_match},
      {response(R"({"protocol_version":5,"state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":4294967296})"), no_match},
      {response(R"({"protocol_version":5.0,"state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":0})"), no_match},
      {response(status_without_tokens), no_match},
      {response("null"), no_match},
      {response("7"), no_match},
      {response(R"("text")"), no_match},
      {response(R"({"request":{"class":"premium","key_id":"k","blinded_messages":[]}})"), no_match},
      {R"({"jsonrpc":"2.0","id":-1,"result":{"stored":1,"tokens_available":2}})", no_match},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{"stored":1,"tokens_available":2}})", no_match},
      {R"({"jsonrpc":"2.0","id":1})", no_match},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})", no_match},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","code":2}})", no_match},
      {R"({"jsonrpc":"2.0","method":"status_changed"})", no_match},
      {R"([{"jsonrpc":"2.0"}])", no_match},
      {"\xFF\xFE{}\n", std::string(kInvalidUtf8)},
      {"{\"a\":\"\xC3\x28\"}\n", std::string(kInvalidUtf8)},
      {"{\"a\":\n", ""},
      {"\n", ""},
      {"{} {}\n", ""},
      {response(std::string(kStatus)) + "x", ""},
  };
  // Every refusal is InvalidData. Where no message is given, the test only requires the JSON
  // reader's position text.
  for (const auto& c : cases) {
    auto m = decode_server_message(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().kind, IoErrorKind::InvalidData);
    if (c.error.empty())
      EXPECT_NE(m.error().message.find(" at line "), std::string::npos) << c.line << ": " << m.error().message;
    else
      EXPECT_EQ(m.error().message, c.error) << c.line;
  }
}

// nested(128) is the outer object plus 127 arrays, 128 levels in all, and is accepted; one more
// level is refused with the reader's recursion-limit message.
TEST(DecodeServerMessage, NestingLimit) {
  auto nested = [](int depth) {
    // The outer object is one level; the rest are arrays inside an unknown member.
    std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    return std::string(R"({"jsonrpc":"2.0","id":1,"x":)") + inner + R"(,"result":{"stored":1,"tokens_available":2}})";
  };
  EXPECT_TRUE(result_of(decode_server_message(nested(128))));
  auto m = decode_server_message(nested(129));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message.find("recursion limit exceeded"), std::string::npos) << m.error().message;
}

TEST(StatusToJson, MembersInOrderAbsentOnesLeftOut) {
  // A default Status with kill_switch Off writes protocol_version 5, state idle and tokens 0, and
  // leaves out relay_id, transport and reason. to_command_result yields the same text.
  EXPECT_EQ(status_to_json(full_status()), kStatus);
  Status s;
  s.kill_switch = KillSwitchMode::Off;
  EXPECT_EQ(to_command_result(s),
            R"({"protocol_version":5,"state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":0})");
}

// Hands out its chunks one read at a time, then errors or ends.
class ChunkSource : public ByteSource {
 public:
  // Each read takes from the front chunk only, so a read never spans two chunks, however large out
  // is.
  std::deque<std::string> chunks;
  std::optional<IoError> fail_at_end;
  // Counts every read call, including those made after the data has run out.
  int reads = 0;
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    ++reads;
    if (chunks.empty()) {
      // After the last chunk: the stored error if there is one, otherwise 0 for the end of the
      // stream.
      if (fail_at_end) return err(*fail_at_end);
      return std::size_t{0};
    }
    auto& c = chunks.front();
    auto n = std::min(out.size(), c.size());
    std::copy_n(c.data(), n, out.data());
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return n;
  }
};

TEST(LineReader, LimitsAndEnds) {
  // Exactly 524,289 bytes with the line feed: one line. One more byte: cut at the limit, the rest stays.
  std::string exact = "\"" + std::string(kMaxLineBytes - 3, 'a') + "\"\n";
  std::string over = "\"" + std::string(kMaxLineBytes - 1, 'b') + "\n";
  ChunkSource src;
  src.chunks = {exact + over + "tail"};
  LineReader reader(src);
  std::string line;
  // read_line yields true when it filled line and false at the end.
  ASSERT_TRUE(*reader.read_line(line));
  EXPECT_EQ(line, exact);
  ASSERT_TRUE(*reader.read_line(line));
  // The line is cut after kMaxLineBytes bytes, so it ends in 'b' before over's line feed is
  // reached.
  EXPECT_EQ(line.size(), kMaxLineBytes);
  EXPECT_EQ(line.back(), 'b');
  ASSERT_TRUE(*reader.read_line(line));
  // The line feed left over from the cut line comes back as a line of its own.
  EXPECT_EQ(line, "\n");
  ASSERT_TRUE(*reader.read_line(line));  // no line feed before the end: still a line
  EXPECT_EQ(line, "tail");
  // The end with nothing buffered gives false, not an error.
  EXPECT_FALSE(*reader.read_line(line));

  // A read error loses the partial line and is reported; an error before any byte too.
  ChunkSource broken;
  broken.chunks = {"{\"jsonrpc\""};
  broken.fail_at_end = IoError::system("ReadFile", 109);
  LineReader r2(broken);
  auto got = r2.read_line(line);
  ASSERT_FALSE(got);
  // A system error's message has the form "<call> failed: <code>".
  EXPECT_EQ(got.error().message, "ReadFile failed: 109");
}

TEST(ReadServerMessage, OverLinesOfAStream) {
  ChunkSource src;
  auto notification = std::string(R"({"jsonrpc":"2.0","method":"status_changed","params":)") + std::string(kStatus) + "}\n";
  // Split inside a line and across lines, as reads of a pipe may be.
  auto all = notification + response(R"({"stored":1,"tokens_available":2})");
  // The first piece splits the notification; the second runs from inside it into the response.
  src.chunks = {all.substr(0, 10), all.substr(10, notification.size()), all.substr(10 + notification.size())};
  LineReader reader(src);
  auto m = read_server_message(reader);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<Notification>(*m));
  m = read_server_message(reader);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<Response>(*m));
  m = read_server_message(reader);
  ASSERT_TRUE(m);
  // The source then returns 0, which read_server_message reports as StreamClosed rather than an
  // error.
  EXPECT_TRUE(std::holds_alternative<StreamClosed>(*m));

  // The over-long line fails as incomplete JSON.
  src.chunks = {"{\"a\":\"" + std::string(kMaxLineBytes, 'x') + "\"}\n"};
  LineReader r2(src);
  m = read_server_message(r2);
  ASSERT_FALSE(m);
  // The position shows the cut line is decoded as the first line of its own reader.
  EXPECT_NE(m.error().message.find(" at line 1 column "), std::string::npos) << m.error().message;
}

}  // namespace
}  // namespace teskal::ui::service_client
