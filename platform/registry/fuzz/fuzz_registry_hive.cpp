// The registry's hive files as they might be found: the lasting hive, then after a line "===" the volatile
// one ("@boot@" in it stands for this boot's id, so its keys count). A hive that cannot be read makes every
// call fail with ERROR_REGISTRY_CORRUPT and is never overwritten; one that can is used, written back, and
// reads the same again.

#include <fstream>

#include "platform/base/platform.hpp"
#include "platform/registry/registry.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::platform;
using namespace teskal::testing::fuzzing;

namespace {

std::string boot_id() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

// The value of SOFTWARE\TESKAL\Service\WgDeviceKey, or the call's error.
LSTATUS read_value(std::vector<std::uint8_t>& out) {
  HKEY k = nullptr;
  if (auto rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TESKAL\\Service", 0, KEY_READ, &k)) return rc;
  DWORD type = 0, len = 0;
  auto rc = RegQueryValueExW(k, u"WgDeviceKey", nullptr, &type, nullptr, &len);
  if (rc == ERROR_SUCCESS) {
    out.resize(len);
    rc = RegQueryValueExW(k, u"WgDeviceKey", nullptr, &type, out.data(), &len);
  }
  RegCloseKey(k);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  private_root();
  static const std::string boot = boot_id();
  auto text = std::string(as_text(data, size));
  std::string lasting = text, fleeting;
  if (auto at = text.find("\n===\n"); at != std::string::npos) {
    lasting = text.substr(0, at);
    fleeting = text.substr(at + 5);
    for (std::size_t p; (p = fleeting.find("@boot@")) != std::string::npos;) fleeting.replace(p, 6, boot);
  }
  const auto dir = facility_dir("registry");
  put_file(dir / "hklm.json", lasting);
  if (fleeting.empty()) std::filesystem::remove(dir / "volatile.json");
  else put_file(dir / "volatile.json", fleeting);

  std::vector<std::uint8_t> before;
  const auto read = read_value(before);
  HKEY k = nullptr;
  const auto created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                       &k, nullptr);
  if (read == ERROR_REGISTRY_CORRUPT || created == ERROR_REGISTRY_CORRUPT) {
    check(read == ERROR_REGISTRY_CORRUPT && created == ERROR_REGISTRY_CORRUPT);
    check(file_bytes(dir / "hklm.json") == lasting);
    if (!fleeting.empty()) check(file_bytes(dir / "volatile.json") == fleeting);
    return 0;
  }
  if (created == ERROR_SUCCESS) {
    const std::uint8_t v[4] = {1, 2, 3, 4};
    check(RegSetValueExW(k, u"Seen", 0, REG_BINARY, v, 4) == ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // Written back whole: what could be read before reads the same now.
  std::vector<std::uint8_t> after;
  check(read_value(after) == read);
  check(after == before);
  return 0;
}
