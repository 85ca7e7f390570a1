// What DPAPI reads back: the machine key file and the protected blobs (the device key's blob lives in the
// registry, where others may have written). First byte 0: the rest is the machine key file; a damaged key
// fails every call and is never replaced. Otherwise the rest is XORed onto a genuine blob from byte 1 on (or,
// with the low bit clear, replaces it); only the genuine blob with its own entropy unprotects, and to what was
// protected.

#include <cstring>

#include "platform/base/platform.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::platform;
using namespace teskal::testing::fuzzing;

namespace {

constexpr std::string_view kSecret = "a device key, say";
constexpr std::string_view kEntropy = "entropy of the caller";

DATA_BLOB blob_of(std::string_view s) {
  return {static_cast<DWORD>(s.size()), reinterpret_cast<const std::uint8_t*>(s.data())};
}

struct Genuine {
  std::string key;
  std::vector<std::uint8_t> blob;
};

// A machine key and one blob made under it, once per process.
const Genuine& genuine() {
  static const Genuine g = [] {
    Genuine out;
    auto in = blob_of(kSecret), entropy = blob_of(kEntropy);
    check(CryptProtectData(&in, u"fuzz", &entropy, nullptr, nullptr,
                           CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.blob) == ERROR_SUCCESS);
    out.key = file_bytes(facility_dir("dpapi") / "machine.key");
    return out;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  private_root();
  const auto& g = genuine();
  const auto key_path = facility_dir("dpapi") / "machine.key";
  if (size == 0) return 0;
  auto entropy = blob_of(kEntropy);
  if (data[0] == 0) {
    const auto text = as_text(data + 1, size - 1);
    put_file(key_path, text);
    auto in = blob_of(kSecret);
    std::vector<std::uint8_t> out;
    const auto rc = CryptProtectData(&in, u"fuzz", &entropy, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out);
    check(rc == (text.size() == 32 ? ERROR_SUCCESS : NTE_BAD_KEY_STATE));
    check(file_bytes(key_path) == text);
    put_file(key_path, g.key);
    return 0;
  }
  std::vector<std::uint8_t> blob = g.blob;
  if (data[0] & 1) {
    for (std::size_t i = 1; i < size; ++i) blob[(i - 1) % blob.size()] ^= data[i];
  } else {
    blob.assign(data + 1, data + size);
  }
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  std::u16string description;
  SecretBytes out;
  const auto rc = CryptUnprotectData(&in, &description, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (blob == g.blob) {
    check(rc == ERROR_SUCCESS && description == u"fuzz");
    check(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()) == kSecret);
  } else {
    check(rc == ERROR_INVALID_DATA);
  }
  return 0;
}
