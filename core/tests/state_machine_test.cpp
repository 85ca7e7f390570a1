#include <gtest/gtest.h>

#include <sstream>

#include "common/log.hpp"
#include "core/state_machine.hpp"
#include "core/transport_error.hpp"

namespace teskal::core {
namespace {

using A = std::vector<CoreAction>;
const auto kH3 = TransportKind::MasqueH3;
const auto kWg = TransportKind::Wg;
const auto kH2 = TransportKind::MasqueH2;

// Builds a machine in the given state by driving it there through its public steps.
StateMachine machine_in(const CoreState& s, bool block) {
  StateMachine m(block);
  std::visit(
      [&](const auto& st) {
        using S = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<S, state::Racing>) {
          (void)m.step(event::Connect{st.relay});
        } else if constexpr (std::is_same_v<S, state::Connected>) {
          (void)m.step(event::Connect{st.relay});
          (void)m.step(event::Connected{st.transport});
        } else if constexpr (std::is_same_v<S, state::Reasserting>) {
          (void)m.step(event::Connect{st.relay});
          (void)m.step(event::Connected{kWg});
          (void)m.step(event::TunnelLost{});
        } else if constexpr (std::is_same_v<S, state::Blocking>) {
          StateMachine b(true);
          (void)b.step(event::Connect{st.relay});
          (void)b.step(event::Connected{kWg});
          (void)b.step(event::TunnelLost{});
          (void)b.step(event::Failed{"timeout"});
          m = b;
        } else if constexpr (std::is_same_v<S, state::Failed>) {
          (void)m.step(event::Connect{"x"});
          (void)m.step(event::Failed{st.code});
        }
      },
      s);
  EXPECT_EQ(m.state(), s);
  return m;
}

std::string str(const A& actions) {
  std::ostringstream os;
  for (const auto& a : actions) os << a << ";";
  return os.str();
}

struct Row {
  CoreState from;
  CoreEvent ev;
  bool block;
  CoreState to;
  A actions;
};

TEST(StateMachine, TransitionTable) {
  const state::Idle idle;
  const state::Racing racing{"r"};
  const state::Connected conn_wg{"r", kWg}, conn_h3{"r", kH3}, conn_h2{"r", kH2};
  const state::Reasserting reas{"r"};
  const state::Blocking blocking{"r"};
  const state::Failed failed{"timeout"};
  const Row rows[] = {
      // idle
      {idle, event::Connect{"r2"}, false, state::Racing{"r2"}, {action::Connect{"r2"}}},
      {idle, event::Disconnect{}, false, idle, {}},
      {idle, event::Connected{kWg}, false, idle, {}},
      {idle, event::Failed{"x"}, true, idle, {}},
      {idle, event::PathChanged{}, false, idle, {}},
      {idle, event::TunnelLost{}, false, idle, {}},
      {idle, event::PathRestored{}, false, idle, {}},
      // racing
      {racing, event::Connect{"r2"}, false, state::Racing{"r2"}, {action::Cancel{}, action::Connect{"r2"}}},
      {racing, event::Disconnect{}, false, idle, {action::Cancel{}}},
      {racing, event::Connected{kH2}, false, state::Connected{"r", kH2}, {}},
      {racing, event::Failed{"auth_rejected"}, true, state::Failed{"auth_rejected"}, {}},  // never blocks
      {racing, event::Failed{"timeout"}, false, state::Failed{"timeout"}, {}},
      {racing, event::PathChanged{}, false, racing, {action::Cancel{}, action::Connect{"r"}}},
      {racing, event::TunnelLost{}, false, racing, {}},
      {racing, event::PathRestored{}, false, racing, {}},
      // connected
      {conn_wg, event::Connect{"r2"}, false, state::Reasserting{"r2"}, {action::StopTunnel{}, action::Connect{"r2"}}},
      {conn_wg, event::Disconnect{}, false, idle, {action::StopTunnel{}}},
      {conn_wg, event::Connected{kH3}, false, conn_wg, {}},  // transport unchanged
      {conn_wg, event::Failed{"x"}, true, conn_wg, {}},
      {conn_h3, event::PathChanged{}, false, conn_h3, {action::Reassert{}}},
      {conn_wg, event::PathChanged{}, false, reas, {action::StopTunnel{}, action::Connect{"r"}}},
      {conn_h2, event::PathChanged{}, false, reas, {action::StopTunnel{}, action::Connect{"r"}}},
      {conn_h3, event::TunnelLost{}, false, reas, {action::StopTunnel{}, action::Connect{"r"}}},
      {conn_wg, event::PathRestored{}, false, conn_wg, {}},
      // reasserting
      {reas, event::Connect{"r2"}, false, state::Reasserting{"r2"}, {action::Cancel{}, action::Connect{"r2"}}},
      {reas, event::Disconnect{}, true, idle, {action::Cancel{}}},
      {reas, event::Connected{kH3}, false, state::Connected{"r", kH3}, {}},
      {reas, event::Failed{"timeout"}, true, blocking, {}},
      {reas, event::Failed{"timeout"}, false, failed, {}},
      {reas, event::PathChanged{}, false, reas, {action::Cancel{}, action::Connect{"r"}}},
      {reas, event::TunnelLost{}, false, reas, {}},
      {reas, event::PathRestored{}, false, reas, {}},
      // blocking
      {blocking, event::Connect{"r2"}, true, state::Reasserting{"r2"}, {action::Cancel{}, action::Connect{"r2"}}},
      {blocking, event::Disconnect{}, true, idle, {action::Cancel{}}},
      {blocking, event::Connected{kWg}, true, conn_wg, {}},
      {blocking, event::Failed{"x"}, true, blocking, {}},
      {blocking, event::PathChanged{}, true, reas, {action::Connect{"r"}}},
      {blocking, event::TunnelLost{}, true, blocking, {}},
      {blocking, event::PathRestored{}, true, reas, {action::Connect{"r"}}},
      // failed
      {failed, event::Connect{"r2"}, false, state::Racing{"r2"}, {action::Connect{"r2"}}},
      {failed, event::Disconnect{}, false, idle, {}},
      {failed, event::Connected{kWg}, false, failed, {}},
      {failed, event::Failed{"other"}, false, failed, {}},  // the old code is kept
      {failed, event::PathChanged{}, false, failed, {}},
      {failed, event::TunnelLost{}, false, failed, {}},
      {failed, event::PathRestored{}, false, failed, {}},
  };
  for (const auto& row : rows) {
    auto m = machine_in(row.from, row.block);
    std::ostringstream name;
    name << row.from << " + event#" << row.ev.index() << (row.block ? " (block)" : "");
    auto actions = m.step(row.ev);
    EXPECT_EQ(m.state(), row.to) << name.str() << " gave " << m.state();
    EXPECT_EQ(str(actions), str(row.actions)) << name.str();
  }
}

TEST(StateMachine, BlockingWithoutBlockOnFailureFailsOnFailure) {
  // A machine in blocking whose mode was switched off by a fresh machine cannot exist; but a blocking state
  // fed a failure with block_on_failure clear must go to failed with the event's code.
  StateMachine m(true);
  (void)m.step(event::Connect{"r"});
  (void)m.step(event::Connected{kWg});
  (void)m.step(event::TunnelLost{});
  (void)m.step(event::Failed{"timeout"});
  ASSERT_EQ(m.state(), CoreState(state::Blocking{"r"}));
  StateMachine off(false);
  // Same road with block_on_failure clear ends in failed at the reassertion already.
  (void)off.step(event::Connect{"r"});
  (void)off.step(event::Connected{kWg});
  (void)off.step(event::TunnelLost{});
  (void)off.step(event::Failed{"timeout"});
  EXPECT_EQ(off.state(), CoreState(state::Failed{"timeout"}));
}

TEST(StateMachine, ThreePathRestartsThenOneLastChance) {
  for (bool reasserting : {false, true}) {
    StateMachine m(true);
    (void)m.step(event::Connect{"r"});
    if (reasserting) {
      (void)m.step(event::Connected{kWg});
      (void)m.step(event::TunnelLost{});
    }
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(str(m.step(event::PathChanged{})), "Cancel;Connect(r);");
      EXPECT_EQ(m.retries(), i);
    }
    EXPECT_EQ(str(m.step(event::PathChanged{})), "");  // the fourth restart is refused
    EXPECT_TRUE(m.gave_up());
    EXPECT_EQ(str(m.step(event::Failed{"timeout"})), "Connect(r);");  // one last attempt
    EXPECT_FALSE(m.gave_up());
    EXPECT_TRUE(m.last_chance_used());
    EXPECT_EQ(m.state().index(), reasserting ? 3u : 1u);
    EXPECT_EQ(str(m.step(event::PathChanged{})), "");  // still at the limit: only gives up again
    EXPECT_TRUE(m.gave_up());
    (void)m.step(event::Failed{"second"});
    if (reasserting) {
      EXPECT_EQ(m.state(), CoreState(state::Blocking{"r"}));
    } else {
      EXPECT_EQ(m.state(), CoreState(state::Failed{"second"}));
    }
    EXPECT_EQ(m.retries(), 0);
    EXPECT_FALSE(m.gave_up());
    EXPECT_FALSE(m.last_chance_used());
  }
}

TEST(StateMachine, CountersBelongToOneEpisode) {
  StateMachine m(false);
  (void)m.step(event::Connect{"r"});
  (void)m.step(event::PathChanged{});
  (void)m.step(event::PathChanged{});
  EXPECT_EQ(m.retries(), 2);
  (void)m.step(event::Connect{"r2"});  // a new request while racing keeps the episode
  EXPECT_EQ(m.retries(), 2);
  (void)m.step(event::Connected{kWg});
  EXPECT_EQ(m.retries(), 0);
  (void)m.step(event::TunnelLost{});  // reasserting starts a fresh episode
  EXPECT_EQ(m.retries(), 0);
  (void)m.step(event::PathChanged{});
  EXPECT_EQ(m.retries(), 1);
}

TEST(StateMachine, EveryStepLogsOneTransition) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink guard(sink);
  StateMachine m(false);
  (void)m.step(event::Disconnect{});
  (void)m.step(event::Connect{"r"});
  (void)m.step(event::TunnelLost{});
  auto recs = sink->find("state transition");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].target, "teskal_core::state");
  EXPECT_EQ(*recs[0].field("from"), "idle");
  EXPECT_EQ(*recs[0].field("to"), "idle");
  EXPECT_EQ(*recs[1].field("to"), "racing");
  EXPECT_EQ(*recs[2].field("from"), "racing");
  EXPECT_EQ(*recs[2].field("to"), "racing");
  EXPECT_EQ(recs[0].level, log::Level::Debug);
}

TEST(TransportError, DisplayTexts) {
  EXPECT_EQ(TransportError::handshake_timeout().display(), "handshake timed out");
  EXPECT_EQ(TransportError::unreachable().display(), "network unreachable or blocked");
  EXPECT_EQ(TransportError::auth_rejected().display(), "authentication rejected by edge");
  EXPECT_EQ(TransportError::unsupported().display(), "endpoint does not support this transport");
  EXPECT_EQ(TransportError::io("socket: x").display(), "io: socket: x");
}

}  // namespace
}  // namespace teskal::core
