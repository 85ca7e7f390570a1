#pragma once
// The connection state machine: the pure decision kernel of the engine. The driver feeds it one event at a
// time and carries out the actions it returns, in order. A step never fails, never blocks and does no I/O
// besides one debug log event.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model.hpp"

namespace teskal::core {

namespace state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Racing {
  std::string relay;
  friend bool operator==(const Racing&, const Racing&) = default;
};
struct Connected {
  std::string relay;
  TransportKind transport;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Reasserting {
  std::string relay;
  friend bool operator==(const Reasserting&, const Reasserting&) = default;
};
struct Blocking {
  std::string relay;
  friend bool operator==(const Blocking&, const Blocking&) = default;
};
struct Failed {
  std::string code;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace state

using CoreState = std::variant<state::Idle, state::Racing, state::Connected, state::Reasserting, state::Blocking,
                               state::Failed>;

std::string_view log_name(const CoreState& s);
// The relay of racing, connected, reasserting and blocking.
const std::string* relay_of(const CoreState& s);

namespace event {
struct Connect {
  std::string relay;
};
struct Disconnect {};
struct Connected {
  TransportKind transport;
};
struct Failed {
  std::string code;
};
struct PathChanged {};
struct TunnelLost {};
struct PathRestored {};
}  // namespace event

using CoreEvent = std::variant<event::Connect, event::Disconnect, event::Connected, event::Failed,
                               event::PathChanged, event::TunnelLost, event::PathRestored>;

namespace action {
struct Connect {
  std::string relay;
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct StopTunnel {
  friend bool operator==(const StopTunnel&, const StopTunnel&) = default;
};
struct Reassert {
  friend bool operator==(const Reassert&, const Reassert&) = default;
};
}  // namespace action

using CoreAction = std::variant<action::Connect, action::Cancel, action::StopTunnel, action::Reassert>;

class StateMachine {
 public:
  static constexpr std::uint8_t kRetryLimit = 3;

  explicit StateMachine(bool block_on_failure) : block_on_failure_(block_on_failure) {}

  // Consumes one event and returns the actions to perform, in order. Not re-entrant.
  std::vector<CoreAction> step(CoreEvent event);

  const CoreState& state() const { return state_; }
  bool block_on_failure() const { return block_on_failure_; }
  bool gave_up() const { return gave_up_; }
  bool last_chance_used() const { return last_chance_used_; }
  std::uint8_t retries() const { return retries_; }

 private:
  std::vector<CoreAction> retry(const std::string& relay);
  bool last_chance();
  // Clears the retry counts unless the step stays within one episode (a racing or reasserting state before
  // and after it).
  void end_episode_unless_continued(const CoreState& next);

  CoreState state_ = state::Idle{};
  bool block_on_failure_;
  bool gave_up_ = false;
  bool last_chance_used_ = false;
  std::uint8_t retries_ = 0;
};

// In the namespaces of the alternatives so that argument-dependent lookup finds them for the variants.
namespace state {
std::ostream& operator<<(std::ostream& os, const CoreState& s);
}
namespace action {
std::ostream& operator<<(std::ostream& os, const CoreAction& a);
}

}  // namespace teskal::core
