#pragma once
// The updater's requests over the account client's HTTPS client: https only, TLS 1.3 at least, the built-in
// trust anchors (and a test build's extra ones), no redirects, and for each request its own size and time
// limits, its Accept header and the updater's User-Agent.

#include <string>
#include <string_view>

#include "apps/windows/account/api_client.hpp"
#include "apps/windows/updates/updater.hpp"

namespace teskal::ui::desktop {

// The updater's User-Agent for a running version.
std::string updater_user_agent(std::string_view running_version);

// Each request builds its own client from `options` (their size and time limits replaced by the request's).
UpdateFetch https_update_fetch(account::HttpOptions options);

}  // namespace teskal::ui::desktop
