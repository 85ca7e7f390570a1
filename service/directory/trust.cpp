#include "service/directory/trust.hpp"

#include <openssl/bn.h>

#include <memory>
#include <optional>

#include "common/encoding.hpp"
#include "common/utf.hpp"

namespace teskal::service::directory {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

bool is_curve_point(std::span<const std::uint8_t, 32> encoding) {
  // -x^2 + y^2 = 1 + d x^2 y^2, so x^2 = (y^2 - 1) / (d y^2 + 1). A point exists exactly when that quotient
  // is a square mod p; since p is prime and the denominator never vanishes, the Jacobi symbol of u*v says so.
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), t(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !t) return false;
  std::uint8_t le[32];
  std::copy(encoding.begin(), encoding.end(), le);
  le[31] &= 0x7F;
  bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
            // d = -121665 / 121666
            BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
            BN_mul_word(d.get(), 121665) && BN_sub(d.get(), p.get(), d.get()) &&
            BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) && BN_lebin2bn(le, 32, y.get()) &&
            BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) && BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
            BN_copy(u.get(), y2.get()) && BN_sub_word(u.get(), 1) &&
            BN_nnmod(u.get(), u.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) && BN_add_word(v.get(), 1) &&
            BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) return false;
  int jacobi = BN_kronecker(t.get(), p.get(), ctx.get());
  return jacobi == 0 || jacobi == 1;
}

Result<TrustKey, std::string> parse_trust_key(std::string_view text) {
  auto s = utf::trim_white_space(text);
  std::optional<std::vector<std::uint8_t>> bytes;
  bool hex = s.size() == 64;
  for (std::size_t i = 0; hex && i < s.size(); ++i) hex = is_hex_digit(s[i]);
  bytes = hex ? hex_decode(s) : base64_decode(s);
  if (!bytes) return err(std::string("trust key is neither hex nor base64"));
  if (bytes->size() != 32) return err(std::string("trust key must be 32 bytes"));
  std::array<std::uint8_t, 32> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!is_curve_point(key)) return err(std::string("invalid Ed25519 key"));
  return TrustKey(key);
}

std::string TrustStore::key_id(const TrustKey& key) {
  return hex_encode(std::span<const std::uint8_t>(key.bytes().data(), 8));
}

}  // namespace teskal::service::directory
