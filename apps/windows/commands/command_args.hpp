#pragma once
// Reading a command's arguments from the JSON object the page passed: each parameter by its camelCase key,
// in the order of the command's table, stopping at the first that fails. The rejection text names the key
// and the command: "invalid args `key` for command `name`: " and the reason.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "protocol/rpc_model.hpp"

namespace teskal::ui::desktop {

enum class ArgType { Text, OptionalText, Boolean, KillSwitch, Plan };

struct Param {
  std::string_view key;
  ArgType type;
};

inline constexpr std::string_view kPlanNames[] = {"weekly", "monthly", "yearly"};

// One argument as read. A text may be secret (an account number as typed): it is overwritten when released.
struct ArgValue {
  std::optional<std::string> text;  // Text, OptionalText (none when absent or null), Plan (its name)
  bool flag = false;                // Boolean
  protocol::KillSwitchMode mode = protocol::KillSwitchMode::Off;

  ArgValue() = default;
  ArgValue(const ArgValue&) = default;
  ArgValue(ArgValue&&) noexcept = default;
  ArgValue& operator=(const ArgValue&) = default;
  ArgValue& operator=(ArgValue&&) noexcept = default;
  ~ArgValue() {
    if (text) wipe_string(*text);
  }
};

// Keys the command does not take are ignored; an argument value that is not an object has no keys.
Result<std::vector<ArgValue>, std::string> read_args(std::string_view command, std::span<const Param> params,
                                                     std::string_view args_json);

// The argument text for one key.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace teskal::ui::desktop
