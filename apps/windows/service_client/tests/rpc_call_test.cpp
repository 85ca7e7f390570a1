/*
 * Exercises rpc_call against the fixture's fake service: each check writes a reply script, makes
 * one call and compares either the decoded RpcResult or the error text. The cases cover which line
 * counts as the response (notifications are read past, any id is taken) and how failures become
 * text: a pipe closed early gives service_unavailable, undecodable results give
 * kNoMatchingMessage, and parser errors keep their position. They also cover the line and
 * error-text limits and the reply timeout. SetUp starts the fake service, so each test can set a
 * script at once.
 */
#include "apps/windows/service_client/rpc_call.hpp"

#include <gtest/gtest.h>

#include "apps/windows/service_client/client_codec.hpp"
#include "apps/windows/service_client/tests/service_manager_fixture.hpp"
#include "common/utf.hpp"

namespace teskal::ui::service_client {
namespace {

using namespace std::chrono_literals;
using namespace protocol;

// The first case compares the decoding of this line with a default Status whose tokens_available
// is 3, so the other members here must match what a default Status holds.
constexpr std::string_view kIdle =
    R"({"protocol_version":5,"state":"idle","kill_switch":"while_connecting","firewall_active":false,"tokens_available":3})";

// The id is spliced in as raw JSON, so callers quote it or pass null themselves:
// result_line(kIdle, R"("7")") gives {"jsonrpc":"2.0","id":"7","result":{...}} and a line feed.
std::string result_line(std::string_view result, std::string_view id = "1") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"result":)" + std::string(result) + "}\n";
}

class RpcCallTest : public testing::ServiceManagerFixture {
 protected:
  void SetUp() override {
    ServiceManagerFixture::SetUp();
    // Returns early when the base SetUp skipped (not root) or failed, so no fake service is
    // started without the private root.
    if (IsSkipped() || HasFatalFailure()) return;
    start_fake_service();
  }
  Result<RpcResult, std::string> call_with(const std::string& reply, Call call = NoParams<Method::Status>{}) {
    set_script("reply", reply);
    return rpc_call(std::move(call));
  }
};

TEST_F(RpcCallTest, AnswersAndTheirTexts) {
  Status idle;
  idle.tokens_available = 3;
  // A status_changed line without an id: placed before a response it must be read past, and alone
  // it is a pipe that closes before any response.
  const std::string notification = std::string(R"({"jsonrpc":"2.0","method":"status_changed","params":)") +
                                   std::string(kIdle) + "}\n";
  // A case with a result expects success and that exact value; one without expects failure with
  // the given text. In "nested 129 deep" the 128 brackets sit inside the response object, which
  // makes 129 levels.
  struct Case {
    std::string what;
    std::string reply;
    std::optional<RpcResult> result;
    std::string error;
  } cases[] = {
      {"a status", result_line(kIdle), idle, ""},
      {"notifications first", notification + notification + result_line(R"({"stored":1,"tokens_available":4})"),
       TokenInfo{1, 4}, ""},
      {"any id", result_line(kIdle, R"("7")"), idle, ""},
      {"null id", result_line(kIdle, "null"), idle, ""},
      {"an rpc error is its message alone",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"not_console_session"}})" "\n", {},
       "not_console_session"},
      {"closed before a response", notification, {}, "service_unavailable"},
      {"closed at once", "", {}, "service_unavailable"},
      {"result null", result_line("null"), {}, std::string(kNoMatchingMessage)},
      {"version 2.1", R"({"jsonrpc":"2.1","id":1,"result":)" + std::string(kIdle) + "}\n", {},
       std::string(kNoMatchingMessage)},
      {"a repeated state",
       result_line(R"({"protocol_version":5,"state":"idle","state":"connected","kill_switch":"off","firewall_active":false,"tokens_available":0})"),
       {}, std::string(kNoMatchingMessage)},
      {"state paused",
       result_line(R"({"protocol_version":5,"state":"paused","kill_switch":"off","firewall_active":false,"tokens_available":0})"),
       {}, std::string(kNoMatchingMessage)},
      {"not UTF-8", "\xFF\xFE\n", {}, std::string(kInvalidUtf8)},
      {"broken JSON", "{\"a\":\n", {}, " at line "},
      {"trailing garbage", R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(kIdle) + "} x\n", {}, " at line 1 column "},
      {"nested 129 deep", result_line(std::string(129 - 1, '[') + std::string(129 - 1, ']')), {}, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = call_with(c.reply);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, *c.result) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      // Texts starting with a space or "recursion" are pieces of parser messages whose full
      // wording carries positions, so they are matched as substrings; all others must match
      // exactly.
      if (c.error.starts_with(" ") || c.error.starts_with("recursion"))
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
      else
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST_F(RpcCallTest, WritesTheRequestOnceWithIdOne) {
  // The expected bytes show one request line with id 1 and the connect parameters in the order
  // relay_id, kill_switch, allow_lan.
  ASSERT_TRUE(call_with(result_line(kIdle), ConnectParams{"se-1", KillSwitchMode::Persistent, false}).ok());
  EXPECT_EQ(received(),
            R"({"jsonrpc":"2.0","id":1,"method":"connect","params":{"relay_id":"se-1","kill_switch":"persistent","allow_lan":false}})"
            "\n");
  // A TokenInfo where a status is due: the caller's check turns it into its own code.
  set_script("reply", result_line(R"({"stored":0,"tokens_available":0})"));
  auto r = rpc_call_for<Status>(NoParams<Method::Status>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unexpected_result");
}

TEST_F(RpcCallTest, LineLimit) {
  // A response padded by an unknown member to exactly 524,289 bytes with its line feed is read whole.
  auto padded = [](std::size_t total) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"pad":")";
    std::string tail = R"(","result":{"stored":1,"tokens_available":2}})" "\n";
    // Sizes the pad string so the returned line is exactly `total` bytes, line feed included.
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  ASSERT_EQ(padded(kMaxLineBytes).size(), 524289u);
  auto r = call_with(padded(kMaxLineBytes));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (RpcResult{TokenInfo{1, 2}}));
  // JSON one byte longer than the limit: cut there, the incomplete JSON fails.
  r = call_with(padded(kMaxLineBytes + 2));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  // A line cut inside a string: the reader's text quotes the string read so far, all 524 KB of it. What
  // reaches the page keeps the text's start and its position.
  r = call_with(padded(kMaxLineBytes + 100'000));
  ASSERT_FALSE(r.ok());
  EXPECT_LE(r.error().size(), kMaxErrorText);
  EXPECT_TRUE(r.error().starts_with("syntax error while parsing value - invalid string")) << r.error().substr(0, 300);
  EXPECT_TRUE(r.error().ends_with(" at line 1 column 524289")) << r.error().substr(0, 300);
  // The same for an error message of the service's that runs to the limit.
  std::string head = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"é)";
  std::string tail = R"("}})" "\n";
  r = call_with(head + std::string(kMaxLineBytes - head.size() - tail.size(), 'm') + tail);
  ASSERT_FALSE(r.ok());
  EXPECT_LE(r.error().size(), kMaxErrorText);
  EXPECT_TRUE(r.error().starts_with("émmm")) << r.error().substr(0, 300);
  EXPECT_TRUE(utf::is_valid_utf8(r.error()));
}

TEST_F(RpcCallTest, ServiceThatNeverAnswers) {
  set_script("silent", "");
  auto started = std::chrono::steady_clock::now();
  // Only the reply limit is changed, to 300 ms; the call waits at least that long before giving up
  // with service_unavailable.
  auto r = rpc_call(NoParams<Method::Status>{}, RpcCallOptions{300ms});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "service_unavailable");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The service process writes down what it read on its own time.
  EXPECT_TRUE(testing::eventually([&] { return received() == R"({"jsonrpc":"2.0","id":1,"method":"status"})" "\n"; }))
      << received();
  EXPECT_EQ(RpcCallOptions{}.reply_limit, 30s);
}

TEST_F(RpcCallTest, UnreachableServiceReadsAsUnavailable) {
  stop_service();
  // With the service stopped nothing serves the pipe, and failing to connect reads the same as a
  // pipe closed early.
  EXPECT_EQ(rpc_call(NoParams<Method::Status>{}).error(), "service_unavailable");
}

}  // namespace
}  // namespace teskal::ui::service_client
