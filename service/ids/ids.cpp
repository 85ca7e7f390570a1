#include "service/ids/ids.hpp"

#include <cstdio>

namespace teskal::service::ids {

std::string guid_text(const Id128& id) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(id.hi >> 32),
                static_cast<unsigned>((id.hi >> 16) & 0xffff), static_cast<unsigned>(id.hi & 0xffff),
                static_cast<unsigned>(id.lo >> 48), static_cast<unsigned long long>(id.lo & 0xffffffffffffull));
  return buf;
}

}  // namespace teskal::service::ids
