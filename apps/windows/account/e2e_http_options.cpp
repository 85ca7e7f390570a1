/*
 * Builds HTTP options from two environment variables and keeps the defaults for any variable that
 * is unset.
 */
#include "apps/windows/account/e2e_http_options.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace teskal::ui::account {

HttpOptions e2e_http_options() {
  HttpOptions options;
  if (const char* url = std::getenv("TESKAL_E2E_ACCOUNT_URL")) options.base_url = url;
  if (const char* path = std::getenv("TESKAL_E2E_EXTRA_CA")) {
    // The file's whole content is taken as PEM text, without checks here.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    options.extra_anchors_pem = ss.str();
  }
  return options;
}

}  // namespace teskal::ui::account
