// service.json as an administrator (or a damaged disk) might leave it. Loading either gives a configuration
// whose paths are all absolute and whose publisher is not blank (unless unsigned callers are allowed), or
// one of the three errors with its text; the file itself is never changed.

#include "service/host/config.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::service;
using namespace teskal::testing::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = private_root() / "install";
  const auto text = as_text(data, size);
  put_file(dir / "service.json", text, 0644);
  auto c = load_config(dir);
  if (!c) {
    const auto shown = c.error().display();
    const auto path = (dir / "service.json").string();
    check(shown.starts_with("parsing " + path + ": ") || shown.starts_with("reading " + path + ": ") ||
          shown == "no trusted publisher configured; refusing to accept any caller");
  } else {
    check(c->ui_install_dir && c->ui_install_dir->is_absolute() && c->wintun_dll.is_absolute());
    check(c->dev_allow_unsigned || c->trusted_publisher.find_first_not_of(" \t\r\n") != std::string::npos);
  }
  check(file_bytes(dir / "service.json") == text);
  return 0;
}
