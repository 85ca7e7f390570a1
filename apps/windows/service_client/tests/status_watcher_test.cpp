/*
 * Drives StatusWatcher one attempt at a time through run_once, with a RecordingHost that logs
 * events and statuses in order and a sleep function that keeps the pause each attempt ends with.
 * The back-off doubles from 250 ms up to a cap of 5 s and starts again only after a connection
 * delivered a status. The tests also check the events around each connection and when a refusal is
 * reported.
 */
#include "apps/windows/service_client/status_watcher.hpp"

#include <gtest/gtest.h>

#include "apps/windows/service_client/tests/recording_host.hpp"
#include "apps/windows/service_client/tests/service_manager_fixture.hpp"

namespace teskal::ui::service_client {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

constexpr std::string_view kIdleStatus =
    R"({"protocol_version":5,"state":"idle","kill_switch":"off","firewall_active":false,"tokens_available":0})";
constexpr std::string_view kConnected =
    R"({"protocol_version":5,"state":"connected","relay_id":"se-1","transport":"wg","kill_switch":"off","firewall_active":true,"tokens_available":7})";

// A response to the subscribe request, which the watcher sends with id 1.
std::string answer(std::string_view status) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(status) + "}\n";
}
std::string notify(std::string_view status) {
  return std::string(R"({"jsonrpc":"2.0","method":"status_changed","params":)") + std::string(status) + "}\n";
}
const std::string kRefusal = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"not_console_session"}})" "\n";

class StatusWatcherTest : public testing::ServiceManagerFixture {
 protected:
  // One attempt; gives the pause it ended with.
  std::chrono::milliseconds attempt() {
    // Cleared first, so an attempt that ends without a pause fails the check below.
    slept_.reset();
    watcher_.run_once();
    EXPECT_TRUE(slept_.has_value());
    return slept_.value_or(0ms);
  }
  testing::RecordingHost host_;
  std::optional<std::chrono::milliseconds> slept_;
  // Declared after host_ and slept_, so both exist when the watcher is built with them.
  StatusWatcher watcher_{host_, [this](std::chrono::milliseconds d) { slept_ = d; }};
};

TEST_F(StatusWatcherTest, NoServiceBacksOffToFiveSeconds) {
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 8; ++i) pauses.push_back(attempt());
  // Each pause doubles from 250 ms; the step from 4 s to 8 s is cut to 5 s, and the cap holds from
  // then on.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s}));
  EXPECT_EQ(host_.take(), Log(8, "teskal://service false"));
}

TEST_F(StatusWatcherTest, StatusesReachTheHookAndResetTheBackOff) {
  for (int i = 0; i < 3; ++i) attempt();  // 250, 500, 1000
  host_.take();
  start_fake_service();

  // A subscription that answers, notifies and ends (the service stopping).
  set_script("reply", notify(kConnected) + answer(kIdleStatus) + notify(kConnected));
  // The notification before the answer already counts as a status, so the back-off starts again at
  // 250 ms.
  EXPECT_EQ(attempt(), 250ms);
  EXPECT_EQ(received(), R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})" "\n");
  EXPECT_EQ(host_.take(), (Log{"teskal://service true", "status " + std::string(kConnected), "status " + std::string(kIdleStatus),
                               "status " + std::string(kConnected), "teskal://service false"}));
  // delay() is the pause the next attempt without a status takes, as the 500 ms below shows.
  EXPECT_EQ(watcher_.delay(), 500ms);

  // Other answers are passed over; a broken line ends the connection without a reset when no status came.
  set_script("reply", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"service shutting down"}})" "\n" +
                          answer(R"({"stored":1,"tokens_available":2})") + "{\"a\":\n" + answer(kIdleStatus));
  // The last answer follows the broken line and is never read, so no status arrives and the pause
  // continues from 500 ms.
  EXPECT_EQ(attempt(), 500ms);
  EXPECT_EQ(host_.take(), Log{"teskal://service false"});

  // A status, then a status this program cannot read: the status still counts.
  set_script("reply", answer(kIdleStatus) + answer(R"({"protocol_version":6,"state":"hibernating","kill_switch":"off","firewall_active":false,"tokens_available":0})"));
  EXPECT_EQ(attempt(), 250ms);
  EXPECT_EQ(host_.take(), (Log{"teskal://service true", "status " + std::string(kIdleStatus), "teskal://service false"}));
}

TEST_F(StatusWatcherTest, RefusalIsReportedEachAttempt) {
  start_fake_service();
  set_script("reply", kRefusal + answer(kIdleStatus));
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 3; ++i) pauses.push_back(attempt());
  // A refusal brings no status, so the back-off keeps doubling; each attempt logs "service false",
  // then the rejection.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1s}));
  Log once{"teskal://service false", "teskal://rejected \"not_console_session\""};
  EXPECT_EQ(host_.take(), (Log{once[0], once[1], once[0], once[1], once[0], once[1]}));

  // Only that exact refusal is one; an identity refusal is dropped silently.
  set_script("reply", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"not_console_session "}})" "\n");
  attempt();
  EXPECT_EQ(host_.take(), Log{"teskal://service false"});
  stop_service();
  start_fake_service("start_pending");
  // start_pending makes the identity check refuse the pipe, which produces no rejected event.
  attempt();
  EXPECT_EQ(host_.take(), Log{"teskal://service false"});
}

}  // namespace
}  // namespace teskal::ui::service_client
