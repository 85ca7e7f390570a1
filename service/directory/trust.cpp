#include "service/directory/trust.hpp"

#include <openssl/bn.h>

#include <memory>
#include <optional>

#include "common/encoding.hpp"

namespace teskal::service::directory {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character starting at s[i]; nothing when the bytes are not a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return std::pair{char32_t{c}, std::size_t{1}};
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return std::pair{cp, len};
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: walk forward over whole characters.
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = decode_at(s, start);
    if (!d || !is_white_space(d->first)) break;
    start += d->second;
  }
  s.remove_prefix(start);
  // Trailing: every white-space character ends in a byte that is ASCII or a continuation byte, so back up to
  // the lead byte of the last character and test it.
  while (!s.empty()) {
    std::size_t lead = s.size() - 1;
    while (lead > 0 && s.size() - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    auto d = decode_at(s, lead);
    if (!d || lead + d->second != s.size() || !is_white_space(d->first)) break;
    s.remove_suffix(d->second);
  }
  return s;
}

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
  auto s = trim_white_space(text);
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
