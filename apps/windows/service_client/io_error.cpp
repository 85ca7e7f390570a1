/*
 * Builds system-call errors of kind Other, e.g. "ReadFile failed: 5" for code 5.
 */
#include "apps/windows/service_client/io_error.hpp"

namespace teskal::ui::service_client {

IoError IoError::system(std::string_view call, std::uint32_t code) {
  return IoError{IoErrorKind::Other, code, std::string(call) + " failed: " + std::to_string(code)};
}

}  // namespace teskal::ui::service_client
