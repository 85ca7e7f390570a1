#include "core/state_machine.hpp"

#include "common/log.hpp"

namespace teskal::core {

namespace {
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// An episode is one unbroken run of racing and reasserting states: the attempts to reach a relay from the
// moment the machine starts trying until it is connected, blocking, failed or idle.
bool in_episode(const CoreState& s) {
  return std::holds_alternative<state::Racing>(s) || std::holds_alternative<state::Reasserting>(s);
}
}  // namespace

std::string_view log_name(const CoreState& s) {
  return std::visit(overloaded{[](const state::Idle&) { return std::string_view("idle"); },
                               [](const state::Racing&) { return std::string_view("racing"); },
                               [](const state::Connected&) { return std::string_view("connected"); },
                               [](const state::Reasserting&) { return std::string_view("reasserting"); },
                               [](const state::Blocking&) { return std::string_view("blocking"); },
                               [](const state::Failed&) { return std::string_view("failed"); }},
                    s);
}

const std::string* relay_of(const CoreState& s) {
  return std::visit(overloaded{[](const state::Idle&) -> const std::string* { return nullptr; },
                               [](const state::Failed&) -> const std::string* { return nullptr; },
                               [](const auto& st) -> const std::string* { return &st.relay; }},
                    s);
}

// Retry and give-up rules, all counted per episode (see in_episode): a path change restarts the attempt at
// most kRetryLimit times; after that the machine has given up on path changes, and the next failure still
// gets exactly one more attempt (the last chance). Leaving the episode starts the counts afresh.

// A path change during the episode.
std::vector<CoreAction> StateMachine::retry(const std::string& relay) {
  if (retries_ < kRetryLimit) {
    ++retries_;
    return {action::Cancel{}, action::Connect{relay}};
  }
  gave_up_ = true;
  return {};
}

// A failure during the episode: true when it gets the one more attempt.
bool StateMachine::last_chance() {
  if (gave_up_ && !last_chance_used_) {
    gave_up_ = false;
    last_chance_used_ = true;
    return true;
  }
  return false;
}

void StateMachine::end_episode_unless_continued(const CoreState& next) {
  if (in_episode(state_) && in_episode(next)) return;
  retries_ = 0;
  gave_up_ = false;
  last_chance_used_ = false;
}

std::vector<CoreAction> StateMachine::step(CoreEvent ev) {
  std::vector<CoreAction> actions;
  CoreState next = state_;

  std::visit(
      overloaded{
          [&](const state::Idle&) {
            if (auto* c = std::get_if<event::Connect>(&ev)) {
              next = state::Racing{c->relay};
              actions.push_back(action::Connect{c->relay});
            }
          },
          [&](const state::Racing& st) {
            std::visit(overloaded{
                           [&](event::Connect& c) {
                             next = state::Racing{c.relay};
                             actions = {action::Cancel{}, action::Connect{c.relay}};
                           },
                           [&](event::Disconnect&) {
                             next = state::Idle{};
                             actions = {action::Cancel{}};
                           },
                           [&](event::Connected& c) { next = state::Connected{st.relay, c.transport}; },
                           [&](event::Failed& f) {
                             if (last_chance()) {
                               actions = {action::Connect{st.relay}};
                             } else {
                               next = state::Failed{std::move(f.code)};
                             }
                           },
                           [&](event::PathChanged&) { actions = retry(st.relay); },
                           [&](auto&) {},
                       },
                       ev);
          },
          [&](const state::Connected& st) {
            std::visit(overloaded{
                           [&](event::Connect& c) {
                             next = state::Reasserting{c.relay};
                             actions = {action::StopTunnel{}, action::Connect{c.relay}};
                           },
                           [&](event::Disconnect&) {
                             next = state::Idle{};
                             actions = {action::StopTunnel{}};
                           },
                           [&](event::PathChanged&) {
                             if (st.transport == TransportKind::MasqueH3) {
                               actions = {action::Reassert{}};
                             } else {
                               next = state::Reasserting{st.relay};
                               actions = {action::StopTunnel{}, action::Connect{st.relay}};
                             }
                           },
                           [&](event::TunnelLost&) {
                             next = state::Reasserting{st.relay};
                             actions = {action::StopTunnel{}, action::Connect{st.relay}};
                           },
                           [&](auto&) {},  // Connected keeps its transport; Failed, PathRestored change nothing
                       },
                       ev);
          },
          [&](const state::Reasserting& st) {
            std::visit(overloaded{
                           [&](event::Connect& c) {
                             next = state::Reasserting{c.relay};
                             actions = {action::Cancel{}, action::Connect{c.relay}};
                           },
                           [&](event::Disconnect&) {
                             next = state::Idle{};
                             actions = {action::Cancel{}};
                           },
                           [&](event::Connected& c) { next = state::Connected{st.relay, c.transport}; },
                           [&](event::Failed& f) {
                             if (last_chance()) {
                               actions = {action::Connect{st.relay}};
                             } else if (block_on_failure_) {
                               next = state::Blocking{st.relay};
                             } else {
                               next = state::Failed{std::move(f.code)};
                             }
                           },
                           [&](event::PathChanged&) { actions = retry(st.relay); },
                           [&](auto&) {},
                       },
                       ev);
          },
          [&](const state::Blocking& st) {
            std::visit(overloaded{
                           [&](event::Connect& c) {
                             next = state::Reasserting{c.relay};
                             actions = {action::Cancel{}, action::Connect{c.relay}};
                           },
                           [&](event::Disconnect&) {
                             next = state::Idle{};
                             actions = {action::Cancel{}};
                           },
                           [&](event::Connected& c) { next = state::Connected{st.relay, c.transport}; },
                           [&](event::Failed& f) {
                             if (!block_on_failure_) next = state::Failed{std::move(f.code)};
                           },
                           [&](event::PathChanged&) {
                             next = state::Reasserting{st.relay};
                             actions = {action::Connect{st.relay}};
                           },
                           [&](event::PathRestored&) {
                             next = state::Reasserting{st.relay};
                             actions = {action::Connect{st.relay}};
                           },
                           [&](auto&) {},
                       },
                       ev);
          },
          [&](const state::Failed&) {
            std::visit(overloaded{
                           [&](event::Connect& c) {
                             next = state::Racing{c.relay};
                             actions = {action::Connect{c.relay}};
                           },
                           [&](event::Disconnect&) { next = state::Idle{}; },
                           [&](auto&) {},
                       },
                       ev);
          },
      },
      state_);

  end_episode_unless_continued(next);
  log::debug("teskal_core::state", "state transition", {{"from", log_name(state_)}, {"to", log_name(next)}});
  state_ = std::move(next);
  return actions;
}

std::ostream& state::operator<<(std::ostream& os, const CoreState& s) {
  os << log_name(s);
  if (auto* r = relay_of(s)) os << "(" << *r << ")";
  if (auto* f = std::get_if<state::Failed>(&s)) os << "(" << f->code << ")";
  return os;
}

std::ostream& action::operator<<(std::ostream& os, const CoreAction& a) {
  std::visit(overloaded{[&](const action::Connect& c) { os << "Connect(" << c.relay << ")"; },
                        [&](const action::Cancel&) { os << "Cancel"; },
                        [&](const action::StopTunnel&) { os << "StopTunnel"; },
                        [&](const action::Reassert&) { os << "Reassert"; }},
             a);
  return os;
}

}  // namespace teskal::core
