#pragma once
// The command bridge's 27 commands: the dispatcher that matches a call's name, reads its arguments and runs
// it inline on the window's thread or as a detached task on the runtime, and the commands that act on the
// service, the window, the browser, the locale and the program itself.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/commands/command_args.hpp"
#include "apps/windows/program/desktop_app.hpp"
#include "common/rt/task.hpp"

namespace teskal::ui::desktop {

enum class Runs { Inline, Task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
  std::span<const Param> params;
};

// The 27 commands in the order of their table.
std::span<const CommandInfo> command_table();

// Takes the call when the name is one of the 27 (byte for byte); declines any other name.
bool invoke_handler(DesktopApp& app, shell::CommandCall& call);

// The runner every service call of the commands goes through: one job on the runtime's pool for blocking
// work, awaited without blocking a worker. This form accepts only a Status ("unexpected_result" for any other
// kind); a job that cannot be joined gives the text of that failure.
rt::awaitable<Result<protocol::Status, std::string>> run_blocking_rpc(const RpcCaller& rpc, protocol::Call call);
// The account client's form: any result kind; a job that cannot be joined gives "internal".
rt::awaitable<Result<protocol::RpcResult, std::string>> run_blocking_rpc_any(const RpcCaller& rpc, protocol::Call call);

// The relay id rule of connect: 1 to 64 bytes of "-", 0-9 and a-z.
bool is_valid_relay_id(std::string_view id);
// The address open_legal opens for a page and a locale, or none for a page other than terms or privacy.
std::optional<std::string> legal_page_address(std::string_view page, std::string_view locale);

}  // namespace teskal::ui::desktop
