#pragma once
// The bodies of the commands that belong to the account flows: each takes the arguments as the dispatcher
// read them, runs its flow (blocking, on the pool for blocking work) and writes the flow's result as the
// page reads it.

#include <memory>

#include "apps/windows/account/account_context.hpp"
#include "apps/windows/program/desktop_app.hpp"

namespace teskal::ui::desktop {

// Registers the fifteen account commands' bodies with the application.
void add_account_commands(DesktopApp& app, std::shared_ptr<const account::AccountContext> context);

// The account context of this program: its HTTP options, the credential store under the application
// identifier, the service client, the user's region, the shell's URL opener and the locale mappings.
std::shared_ptr<const account::AccountContext> make_account_context(DesktopApp& app, account::HttpOptions http,
                                                                    std::string_view app_identifier);

}  // namespace teskal::ui::desktop
