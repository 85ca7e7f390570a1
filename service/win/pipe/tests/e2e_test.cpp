// The control pipe in front of the real connection driver (on engine doubles) and the real service
// directory: the signed desktop program drives every method.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/rt/runtime.hpp"
#include "service/directory/service_directory.hpp"
#include "service/driver/driver.hpp"
#include "service/engine_interfaces/testing/fakes.hpp"
#include "service/engine_interfaces/testing/scripted.hpp"
#include "service/win/pipe/accept.hpp"
#include "service/win/pipe/dispatch.hpp"
#include "service/win/pipe/instances.hpp"
#include "service/win/pipe/tests/world.hpp"
#include "tools/dirsign/dirsign.hpp"

namespace teskal::service::win::pipe {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds, for seconds at most: the runtime's workers do the work meanwhile.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class PipeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto now = system_clock()->now_unix();
    auto description = R"({"serial": 3, "expires_in": 600,
      "relays": [{"id": "se-got-001", "country": "se", "city": "got", "hosting": "cloud_vm", "weight": 1,
                  "endpoints": [{"transport": "masque_h2", "host": "relay.example", "port": 443}]}],
      "issuer_keys": [{"public_key": "cGs=", "not_after_in": 600, "class": "standard"}]})";
    auto doc = tools::dirsign::directory_from_description(description, now);
    ASSERT_TRUE(doc) << doc.error();
    envelope_ = tools::dirsign::sign(signer_, tools::dirsign::write_directory(*doc));
    issuer_key_id_ = *tools::dirsign::issuer_key_id("cGs=");
    auto trust_key = directory::parse_trust_key(signer_.public_base64());
    ASSERT_TRUE(trust_key);
    directory_ = std::make_shared<directory::ServiceDirectory>(
        directory::TrustStore({*trust_key}), nullptr, std::make_unique<identity::MemoryVault>());

    driver_ = driver::spawn(rt_.executor(), KillSwitchMode::WhileConnecting, connector_,
                            std::make_unique<service::testing::FakeTunProvider>(), std::make_unique<service::testing::RecordingFirewall>());
    auto config = std::make_shared<ServiceConfig>();
    config->trusted_publisher = pipe::testing::kPublisher;
    config->ui_install_dir = world_.install;
    SessionContext ctx{config, driver_.status,
                       std::make_shared<RpcDispatcher>(driver_.commands, directory_)};
    auto [tx, rx] = rt::watch(false);
    stop_ = std::move(tx);
    rt_.spawn(
        [](rt::WatchReceiver<bool> stop, SessionContext c) -> rt::awaitable<void> {
          EXPECT_TRUE(co_await accept_loop(std::move(stop), std::move(c)));
        }(std::move(rx), std::move(ctx)),
        "accept loop");
    ASSERT_TRUE(eventually([] { return std::filesystem::exists(platform::pipe_socket_path(kPipeName)); }));
  }
  void TearDown() override { stop_.send(true); }

  // Sends one request and gives its response; notifications that come first are kept apart.
  std::string call(tools::Child& c, std::uint64_t id, std::string_view method, std::string_view params = {}) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + "\"";
    if (!params.empty()) line += ",\"params\":" + std::string(params);
    c.write(line + "}\n");
    for (;;) {
      auto reply = c.read_line();
      if (!reply) return "(no reply)";
      if (reply->find(R"("method":"status_changed")") != std::string::npos) {
        notifications_.push_back(*reply);
        continue;
      }
      EXPECT_EQ(reply->rfind(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",", 0), 0u) << *reply;
      return *reply;
    }
  }

  pipe::testing::World world_;
  rt::Runtime rt_{2};
  tools::dirsign::KeyPair signer_ = tools::dirsign::generate_key();
  core::Signed envelope_;
  std::string issuer_key_id_;
  std::shared_ptr<directory::ServiceDirectory> directory_;
  std::shared_ptr<service::testing::FakeConnector> connector_ = std::make_shared<service::testing::FakeConnector>();
  driver::DriverHandle driver_;
  rt::WatchSender<bool> stop_;
  std::vector<std::string> notifications_;
};

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST_F(PipeEndToEnd, AnAdmittedClientDrivesEveryMethod) {
  auto ui = world_.client();
  auto status = call(*ui, 1, "status");
  EXPECT_TRUE(has(status, R"("result":{"protocol_version":5,"state":"idle",)")) << status;
  EXPECT_TRUE(has(call(*ui, 2, "subscribe"), R"("kill_switch":"while_connecting")"));

  EXPECT_TRUE(has(call(*ui, 3, "set_kill_switch", R"({"kill_switch":"off"})"), R"("kill_switch":"off")"));
  auto connecting = call(*ui, 4, "connect", R"({"relay_id":"se-got-001","kill_switch":"off","allow_lan":false})");
  EXPECT_TRUE(has(connecting, R"("state":"connecting","relay_id":"se-got-001")")) << connecting;
  EXPECT_TRUE(has(call(*ui, 5, "disconnect"), R"("state":"idle")"));

  char expected[256];
  std::snprintf(expected, sizeof expected,
                R"("result":{"serial":3,"relays":[{"id":"se-got-001","country":"se","city":"got"}],"issuer_key_ids":["%s"]}})",
                issuer_key_id_.c_str());
  auto loaded = call(*ui, 6, "load_directory",
                     R"({"envelope":{"key_id":")" + envelope_.key_id + R"(","payload":")" + envelope_.payload +
                         R"(","signature":")" + envelope_.signature + R"(","domain":")" + envelope_.domain + "\"}}");
  EXPECT_TRUE(has(loaded, expected)) << loaded;
  EXPECT_TRUE(has(call(*ui, 7, "blind_tokens", R"({"key_id":"nope","count":2})"),
                  R"("error":{"code":-32001,"message":"unknown_issuer_key"})"));
  EXPECT_TRUE(has(call(*ui, 8, "store_tokens", R"({"key_id":"nope","response":{"blind_signatures":["AAAA"]}})"),
                  R"("error":{"code":-32001,"message":"no_pending_request"})"));
  EXPECT_TRUE(has(call(*ui, 9, "forget_tokens"), R"("result":{"stored":0,"tokens_available":0}})"));

  auto key = call(*ui, 10, "wg_public_key");
  auto at = key.find(R"("wg_public_key":")");
  ASSERT_NE(at, std::string::npos) << key;
  auto public_key = key.substr(at + 17, 44);
  EXPECT_TRUE(has(key, R"(","interface_set":false})"));
  EXPECT_EQ(call(*ui, 11, "set_wg_interface", R"({"addresses":["10.64.1.2/32"],"dns":["10.64.0.1"]})"),
            R"({"jsonrpc":"2.0","id":11,"result":{"wg_public_key":")" + public_key + R"(","interface_set":true}})");
  EXPECT_TRUE(has(call(*ui, 12, "set_wg_interface", R"({"addresses":["192.168.1.2/32"],"dns":[]})"),
                  R"("error":{"code":-32001,"message":"invalid_wg_interface"})"));
  auto rotated = call(*ui, 13, "rotate_wg_key");
  EXPECT_FALSE(has(rotated, public_key));
  EXPECT_TRUE(has(rotated, R"(","interface_set":false})"));

  // The subscription saw the connection come and go.
  ui->write(R"({"jsonrpc":"2.0","id":14,"method":"status"})" "\n");
  while (auto l = ui->read_line(2s)) {
    if (has(*l, R"("id":14)")) break;
    notifications_.push_back(*l);
  }
  bool saw_connecting = false;
  for (const auto& n : notifications_) saw_connecting |= has(n, R"("state":"connecting")");
  EXPECT_TRUE(saw_connecting);
  EXPECT_TRUE(has(notifications_.back(), R"("state":"idle")"));
}

TEST_F(PipeEndToEnd, ConnectWhileTheDriverShutsDown) {
  auto ui = world_.client();
  EXPECT_TRUE(has(call(*ui, 1, "status"), R"("state":"idle")"));
  auto [tx, rx] = rt::oneshot<std::monostate>();
  ASSERT_TRUE(driver_.commands.send_now(driver::DriverCommand(driver::command::Shutdown{std::move(tx)})));
  ASSERT_TRUE(eventually([&] { return driver_.task.is_finished(); }));
  EXPECT_EQ(call(*ui, 2, "connect", R"({"relay_id":"se-got-001","kill_switch":"off","allow_lan":false})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"service shutting down"}})");
  EXPECT_EQ(call(*ui, 3, "forget_tokens"), R"({"jsonrpc":"2.0","id":3,"result":{"stored":0,"tokens_available":0}})");
}

}  // namespace
}  // namespace teskal::service::win::pipe
