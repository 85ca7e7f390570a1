#include "service/win/pipe/dispatch.hpp"

#include <gtest/gtest.h>

#include "common/rt/runtime.hpp"
#include "service/directory/service_directory.hpp"

namespace teskal::service::win::pipe {
namespace {

using namespace std::chrono_literals;
namespace cmd = driver::command;

rpc::Request req(rpc::Call call, rpc::Id id = std::uint64_t{7}) { return {std::move(id), std::move(call)}; }

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    auto [tx, rx] = rt::channel<driver::DriverCommand>(driver::kCommandQueueCapacity);
    commands_ = std::move(tx);
    queue_ = std::move(rx);
    auto vault = std::make_unique<identity::MemoryVault>();
    directory_ = std::make_shared<directory::ServiceDirectory>(directory::TrustStore{}, nullptr, std::move(vault), clock_);
  }

  rpc::Response call(rpc::Request r) {
    return rt_.block_on(
        [](rpc::Request q, rt::Sender<driver::DriverCommand>* c, directory::ServiceDirectory* d,
           const Clock* clk) -> rt::awaitable<rpc::Response> { co_return co_await dispatch(std::move(q), *c, *d, *clk); }(
            std::move(r), &commands_, directory_.get(), clock_.get()));
  }
  // Answers the one command the dispatch sends with `answer`, and returns that command.
  driver::DriverCommand call_answered(rpc::Request r, const core::Status& answer, rpc::Response* out) {
    std::optional<driver::DriverCommand> seen;
    auto driver = rt_.spawn([](rt::Receiver<driver::DriverCommand>* q, std::optional<driver::DriverCommand>* s,
                               core::Status a) -> rt::awaitable<void> {
      auto c = co_await q->recv();
      if (!c) co_return;
      std::visit(
          [&](auto& x) {
            if constexpr (requires { x.reply; }) {
              if constexpr (std::is_same_v<decltype(x.reply), rt::OneshotSender<core::Status>>) x.reply.send(a);
            }
          },
          *c);
      *s = std::move(*c);
    }(&queue_, &seen, answer));
    *out = call(std::move(r));
    EXPECT_TRUE(seen.has_value());
    return std::move(*seen);
  }
  std::size_t refreshes() {
    std::size_t n = 0;
    while (auto c = queue_.try_recv()) n += std::holds_alternative<cmd::Refresh>(*c);
    return n;
  }

  rt::Runtime rt_{0};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  rt::Sender<driver::DriverCommand> commands_;
  rt::Receiver<driver::DriverCommand> queue_;
  std::shared_ptr<directory::ServiceDirectory> directory_;
};

TEST_F(DispatchTest, ConnectionMethodsBecomeDriverCommands) {
  core::Status answer;
  answer.state = core::ConnState::Connecting;
  answer.relay_id = "ch-zrh-1";
  rpc::Response r;

  auto c = call_answered(req(rpc::ConnectParams{"ch-zrh-1", core::KillSwitchMode::Persistent, true}), answer, &r);
  ASSERT_TRUE(std::holds_alternative<cmd::Connect>(c));
  EXPECT_EQ(std::get<cmd::Connect>(c).relay_id, "ch-zrh-1");
  EXPECT_EQ(std::get<cmd::Connect>(c).kill_switch, core::KillSwitchMode::Persistent);
  EXPECT_TRUE(std::get<cmd::Connect>(c).allow_lan);
  EXPECT_EQ(r, rpc::Response::success(std::uint64_t{7}, answer));

  c = call_answered(req(rpc::SetKillSwitchParams{core::KillSwitchMode::Off}, std::string("k")), answer, &r);
  ASSERT_TRUE(std::holds_alternative<cmd::SetKillSwitch>(c));
  EXPECT_EQ(std::get<cmd::SetKillSwitch>(c).mode, core::KillSwitchMode::Off);
  EXPECT_EQ(r, rpc::Response::success(std::string("k"), answer));

  EXPECT_TRUE(std::holds_alternative<cmd::Disconnect>(
      call_answered(req(rpc::NoParams<rpc::Method::Disconnect>{}), answer, &r)));
  // status and subscribe ask the same thing; only the session tells them apart.
  EXPECT_TRUE(std::holds_alternative<cmd::Status>(call_answered(req(rpc::NoParams<rpc::Method::Status>{}), answer, &r)));
  EXPECT_EQ(r, rpc::Response::success(std::uint64_t{7}, answer));
  EXPECT_TRUE(
      std::holds_alternative<cmd::Status>(call_answered(req(rpc::NoParams<rpc::Method::Subscribe>{}), answer, &r)));
  EXPECT_EQ(r, rpc::Response::success(std::uint64_t{7}, answer));
}

TEST_F(DispatchTest, AGoneDriverIsAShuttingDownService) {
  const auto shutting_down = rpc::Response::failure(std::uint64_t{7}, rpc::kApplicationError, "service shutting down");
  // The driver takes the command and drops its reply slot.
  auto dropper = rt_.spawn([](rt::Receiver<driver::DriverCommand>* q) -> rt::awaitable<void> {
    (void)co_await q->recv();
  }(&queue_));
  EXPECT_EQ(call(req(rpc::NoParams<rpc::Method::Status>{})), shutting_down);
  // The driver has ended: its queue is closed.
  queue_ = {};
  EXPECT_EQ(call(req(rpc::ConnectParams{"ch-zrh-1", core::KillSwitchMode::Off, false})), shutting_down);
  // Token and key methods do not need it; their refresh is simply left out.
  EXPECT_EQ(call(req(rpc::NoParams<rpc::Method::ForgetTokens>{})),
            rpc::Response::success(std::uint64_t{7}, core::TokenInfo{0, 0}));
}

TEST_F(DispatchTest, TokenMethodsRefreshOnlyAfterAChange) {
  EXPECT_EQ(call(req(rpc::NoParams<rpc::Method::ForgetTokens>{})),
            rpc::Response::success(std::uint64_t{7}, core::TokenInfo{0, 0}));
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(call(req(rpc::StoreTokensParams{"k1", {{"AAAA"}}})),
            rpc::Response::failure(std::uint64_t{7}, rpc::kApplicationError, "no_pending_request"));
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(call(req(rpc::BlindTokensParams{"k1", 4})),
            rpc::Response::failure(std::uint64_t{7}, rpc::kApplicationError, "unknown_issuer_key"));
  EXPECT_EQ(call(req(rpc::LoadDirectoryParams{{"k", "AAAA", "AAAA", "teskal/directory/v1"}})),
            rpc::Response::failure(std::uint64_t{7}, rpc::kApplicationError, "directory_rejected"));
}

TEST_F(DispatchTest, KeyMethodsAndTheInterfaceCheck) {
  auto key = call(req(rpc::NoParams<rpc::Method::WgPublicKey>{}));
  ASSERT_FALSE(key.is_error());
  auto info = std::get<identity::WgKeyInfo>(std::get<rpc::RpcResult>(key.outcome));
  EXPECT_EQ(info.wg_public_key.size(), 44u);
  EXPECT_FALSE(info.interface_set);

  auto dns = *IpAddr::parse("10.64.0.1");
  auto set = [&](std::vector<std::string> addresses) {
    return call(req(rpc::WgInterfaceParams{std::move(addresses), {dns}}));
  };
  EXPECT_EQ(set({"10.64.1.2/32"}),
            rpc::Response::success(std::uint64_t{7}, identity::WgKeyInfo{info.wg_public_key, true}));
  // Accepted by the decode, refused by the tunnel plan: nothing stored.
  EXPECT_EQ(set({"192.168.1.2/32"}),
            rpc::Response::failure(std::uint64_t{7}, rpc::kApplicationError, "invalid_wg_interface"));
  EXPECT_EQ(set({"10.64.1.2/24"}),
            rpc::Response::failure(std::uint64_t{7}, rpc::kApplicationError, "invalid_wg_interface"));
  EXPECT_EQ(directory_->wg().interface()->addresses, std::vector<IpNetwork>{*IpNetwork::parse("10.64.1.2/32")});

  auto rotated = call(req(rpc::NoParams<rpc::Method::RotateWgKey>{}));
  ASSERT_FALSE(rotated.is_error());
  auto after = std::get<identity::WgKeyInfo>(std::get<rpc::RpcResult>(rotated.outcome));
  EXPECT_NE(after.wg_public_key, info.wg_public_key);
  EXPECT_FALSE(after.interface_set);
}

}  // namespace
}  // namespace teskal::service::win::pipe
