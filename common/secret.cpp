#include "common/secret.hpp"

#include <string.h>

namespace teskal {

void secure_zero(void* p, std::size_t n) noexcept { explicit_bzero(p, n); }

namespace {
bool ct_equal(const unsigned char* a, std::size_t an, const unsigned char* b, std::size_t bn) noexcept {
  if (an != bn) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < an; ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}
}  // namespace

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  return ct_equal(a.data(), a.size(), b.data(), b.size());
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  auto x = a.expose();
  auto y = b.expose();
  return ct_equal(reinterpret_cast<const unsigned char*>(x.data()), x.size(),
                  reinterpret_cast<const unsigned char*>(y.data()), y.size());
}

}  // namespace teskal
