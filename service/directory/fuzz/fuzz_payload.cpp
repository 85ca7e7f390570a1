// Directory document reader on arbitrary input: any text gives a document or an error, never a crash.

#include <cstdint>
#include <string_view>

#include "service/directory/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = teskal::service::directory::read_directory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d) {
    for (const auto& r : d->relays) (void)r.endpoints.size();
  } else {
    (void)d.error().to_string();
  }
  return 0;
}
