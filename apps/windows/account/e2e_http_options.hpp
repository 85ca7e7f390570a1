#pragma once
// The HTTP options of the desktop program's end-to-end build: the account service named by
// TESKAL_E2E_ACCOUNT_URL and the test authority of TESKAL_E2E_EXTRA_CA (a PEM file) trusted besides the
// built-in anchors. Only that build links this; the shipped program has no way to change either.

#include "apps/windows/account/api_client.hpp"

namespace teskal::ui::account {

HttpOptions e2e_http_options();

}  // namespace teskal::ui::account
