/*
 * Turns a command's JSON arguments into ArgValues following its Param table. read_args parses the
 * text once and looks up each key in table order. A missing key fails unless it is OptionalText.
 * read_one checks the value's type and fills the matching field. Every failure is worded through
 * argument_error, so the page sees the key and the command.
 */
#include "apps/windows/commands/command_args.hpp"

#include <fmt/format.h>

#include "common/json.hpp"

namespace teskal::ui::desktop {

namespace {

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  // {"weekly","monthly","yearly"} gives "one of `weekly`, `monthly`, `yearly`".
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

// The reason a value does not fit, or none.
std::optional<std::string> read_one(json::Value v, ArgType type, ArgValue& out) {
  switch (type) {
    case ArgType::Text:
      if (!v.is_string()) return json::invalid_type(v, "a string").message;
      out.text = std::string(v.as_string());
      return std::nullopt;
    case ArgType::OptionalText:
      // A null OptionalText leaves text empty, the same as an absent key.
      if (v.is_null()) return std::nullopt;
      if (!v.is_string()) return json::invalid_type(v, "a string").message;
      out.text = std::string(v.as_string());
      return std::nullopt;
    case ArgType::Boolean:
      if (!v.is_bool()) return json::invalid_type(v, "a boolean").message;
      out.flag = v.as_bool();
      return std::nullopt;
    case ArgType::KillSwitch: {
      std::span<const std::string_view> names = protocol::kKillSwitchNames;
      if (!v.is_string()) return json::invalid_type(v, one_of(names)).message;
      // Kill-switch names are matched against kKillSwitchNames; the same table words the error.
      auto mode = protocol::enum_from_name<protocol::KillSwitchMode>(v.as_string(), protocol::kKillSwitchNames);
      if (!mode) return fmt::format("unknown variant `{}`, expected {}", v.as_string(), one_of(names));
      out.mode = *mode;
      return std::nullopt;
    }
    case ArgType::Plan: {
      if (!v.is_string()) return json::invalid_type(v, one_of(kPlanNames)).message;
      for (auto p : kPlanNames)
        if (p == v.as_string()) {
          // Stores the table's own spelling, which equals the input since the match is exact.
          out.text = std::string(p);
          return std::nullopt;
        }
      return fmt::format("unknown variant `{}`, expected {}", v.as_string(), one_of(kPlanNames));
    }
  }
  // Reached only for a type value outside the enum's listed cases.
  return std::nullopt;
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::vector<ArgValue>, std::string> read_args(std::string_view command, std::span<const Param> params,
                                                     std::string_view args_json) {
  std::vector<ArgValue> out(params.size());
  // Commands without parameters never parse their arguments, so any args text is accepted.
  if (params.empty()) return out;
  auto doc = json::parse(args_json);
  std::optional<json::Value> object;
  // Unparsable JSON, or a value that is not an object, counts as having no keys; the first
  // required parameter then reports a missing key.
  if (doc && doc->root().is_object()) object = doc->root();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    auto v = object ? object->find(p.key) : std::nullopt;
    if (!v) {
      if (p.type == ArgType::OptionalText) continue;
      // The text names the command twice: "invalid args `code` for command
      // `recovery_email_confirm`: command recovery_email_confirm missing required key code".
      return err(argument_error(command, p.key, fmt::format("command {} missing required key {}", command, p.key)));
    }
    if (auto reason = read_one(*v, p.type, out[i])) return err(argument_error(command, p.key, *reason));
  }
  return out;
}

}  // namespace teskal::ui::desktop
