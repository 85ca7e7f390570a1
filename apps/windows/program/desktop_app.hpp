#pragma once
// The application as the commands, the status hook and the window events see it: the shell, the shared UI
// state, the asynchronous runtime that runs task commands, and the ways to the service and the account
// service.

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "apps/windows/commands/command_args.hpp"
#include "apps/windows/program/ui_state.hpp"
#include "apps/windows/shell/app_handle.hpp"
#include "common/result.hpp"
#include "common/rt/runtime.hpp"
#include "protocol/rpc_messages.hpp"

namespace teskal::ui::desktop {

// One service call on a connection of its own; blocking. The result, or the error text.
using RpcCaller = std::function<Result<protocol::RpcResult, std::string>(protocol::Call)>;

// The maker's web site, under which the legal pages live.
inline constexpr std::string_view kWebsiteRoot = "https://teskal.com/";

// A command whose body lives in another part of the program (the account flows, the updater): blocking,
// given the command's arguments as read, it gives the call's outcome. It runs on the pool for account work.
using BlockingCommand = std::function<shell::CallOutcome(const std::vector<ArgValue>& args)>;

// Threads of the pool for account work.
inline constexpr std::size_t kAccountWorkThreads = 4;

struct DesktopApp {
  shell::AppHandle& shell;
  UiState& state;
  rt::Runtime& runtime;
  RpcCaller rpc;
  // By command name; a command without its body rejects with "internal".
  std::map<std::string, BlockingCommand, std::less<>> blocking_commands;
  // Set the first time the main window goes to the tray (closed or hidden); every start notifies once.
  std::atomic<bool> hidden_to_tray{false};
  // Where the bodies of blocking_commands run. Their requests to the account service and the update hosts
  // may each wait up to 15 s, and flows wait on each other's credential lock: apart from the runtime's pool
  // for blocking work, no service call of a command ever queues behind them.
  asio::thread_pool account_work{kAccountWorkThreads};
};

}  // namespace teskal::ui::desktop
