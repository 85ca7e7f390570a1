#include "service/tokens/blind_rsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace teskal::service::tokens {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

constexpr std::size_t kHashLen = 48;

Bn bn() { return Bn(BN_new()); }
Bn bn_from(std::span<const std::uint8_t> b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

const EVP_MD* sha384_md() {
  // Fetched once: an implicit fetch on every digest costs more than hashing a token message.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return md;
}

// SHA-384 of a || b || c, reusing one context per thread.
bool sha384(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c,
            std::uint8_t* out) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && sha384_md() && EVP_DigestInit_ex(ctx.get(), sha384_md(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), c.data(), c.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

}  // namespace

struct BlindRsaPublicKey::Impl {
  Bn n, e;
  std::unique_ptr<BN_MONT_CTX, MontFree> mont;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;  // plain RSA key from n and e, for the PSS verification
  unsigned bits = 0;
  std::size_t len = 0;

  // a * b mod n through Montgomery multiplication (fixed-size, no secret-dependent branches).
  bool mul_mod(BIGNUM* out, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) const {
    Bn bm = bn();
    if (!bm) return false;
    BN_set_flags(bm.get(), BN_FLG_CONSTTIME);
    return BN_to_montgomery(bm.get(), b, mont.get(), ctx) && BN_mod_mul_montgomery(out, a, bm.get(), mont.get(), ctx);
  }
};

Result<std::vector<std::uint8_t>, std::string> emsa_pss_encode(std::span<const std::uint8_t> msg,
                                                               std::span<const std::uint8_t> salt,
                                                               unsigned mod_bits) {
  const std::size_t em_bits = mod_bits - 1;
  const std::size_t em_len = (em_bits + 7) / 8;
  if (mod_bits < 2 || em_len < kHashLen + salt.size() + 2) return err(std::string("encoding error"));
  std::uint8_t m_hash[kHashLen];
  static constexpr std::uint8_t kZeros[8] = {};
  std::vector<std::uint8_t> em(em_len);
  std::uint8_t* h = em.data() + em_len - kHashLen - 1;
  if (!sha384(msg, {}, {}, m_hash) || !sha384(kZeros, std::span<const std::uint8_t>(m_hash, kHashLen), salt, h))
    return err(std::string("hash failed"));
  // DB = PS || 0x01 || salt, masked with MGF1(H).
  const std::size_t db_len = em_len - kHashLen - 1;
  std::uint8_t* db = em.data();
  db[db_len - salt.size() - 1] = 0x01;
  std::memcpy(db + db_len - salt.size(), salt.data(), salt.size());
  std::uint8_t block[kHashLen];
  for (std::uint32_t counter = 0, off = 0; off < db_len; ++counter, off += kHashLen) {
    std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                         static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    if (!sha384(std::span<const std::uint8_t>(h, kHashLen), c, {}, block)) return err(std::string("hash failed"));
    for (std::size_t i = 0; i < kHashLen && off + i < db_len; ++i) db[off + i] ^= block[i];
  }
  db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
  em[em_len - 1] = 0xBC;
  return em;
}

BlindRsaPublicKey::BlindRsaPublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlindRsaPublicKey::~BlindRsaPublicKey() = default;
std::size_t BlindRsaPublicKey::modulus_len() const { return impl_->len; }
unsigned BlindRsaPublicKey::modulus_bits() const { return impl_->bits; }

Result<std::shared_ptr<const BlindRsaPublicKey>, std::string> BlindRsaPublicKey::from_components(
    std::span<const std::uint8_t> n_bytes, std::span<const std::uint8_t> e_bytes) {
  auto impl = std::make_unique<Impl>();
  impl->n = bn_from(n_bytes);
  impl->e = bn_from(e_bytes);
  if (!impl->n || !impl->e) return err(std::string("out of memory"));
  const BIGNUM* n = impl->n.get();
  const BIGNUM* e = impl->e.get();
  impl->bits = static_cast<unsigned>(BN_num_bits(n));
  if (impl->bits < kMinModulusBits || impl->bits > kMaxModulusBits) return err(std::string("unsupported key size"));
  // OpenSSL refuses exponents above 64 bits for large moduli; such a key could never finalize.
  if (!BN_is_odd(n) || !BN_is_odd(e) || BN_is_one(e) || BN_num_bits(e) > 64 || BN_cmp(e, n) >= 0)
    return err(std::string("invalid RSA public key"));
  impl->len = (impl->bits + 7) / 8;
  BnCtx ctx(BN_CTX_new());
  impl->mont.reset(BN_MONT_CTX_new());
  if (!ctx || !impl->mont || !BN_MONT_CTX_set(impl->mont.get(), n, ctx.get())) return err(std::string("out of memory"));

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e))
    return err(std::string("out of memory"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return err(std::string("invalid RSA public key"));
  impl->pkey.reset(pkey);
  return std::shared_ptr<const BlindRsaPublicKey>(new BlindRsaPublicKey(std::move(impl)));
}

Result<std::shared_ptr<const BlindRsaPublicKey>, std::string> BlindRsaPublicKey::from_spki(
    std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || p != der.data() + der.size()) return err(std::string("not a DER public key"));
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA_PSS) return err(std::string("not an RSASSA-PSS key"));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e)) {
    BN_free(n);
    BN_free(e);
    return err(std::string("not an RSA key"));
  }
  Bn nb(n), eb(e);
  std::vector<std::uint8_t> nv(static_cast<std::size_t>(BN_num_bytes(n))), ev(static_cast<std::size_t>(BN_num_bytes(e)));
  BN_bn2bin(n, nv.data());
  BN_bn2bin(e, ev.data());
  return from_components(nv, ev);
}

Result<Blinded, std::string> BlindRsaPublicKey::blind(std::span<const std::uint8_t> msg,
                                                     const BlindingOverride* fixed) const {
  std::span<const std::uint8_t> one[] = {msg};
  auto r = blind_all(one, fixed);
  if (!r) return err(std::move(r).error());
  return std::move(r->front());
}

Result<std::vector<Blinded>, std::string> BlindRsaPublicKey::blind_batch(
    std::span<const std::vector<std::uint8_t>> msgs) const {
  std::vector<std::span<const std::uint8_t>> views(msgs.begin(), msgs.end());
  return blind_all(views, nullptr);
}

Result<std::vector<Blinded>, std::string> BlindRsaPublicKey::blind_all(
    std::span<const std::span<const std::uint8_t>> msgs, const BlindingOverride* fixed) const {
  const auto& k = *impl_;
  const std::size_t count = msgs.size();
  if (count == 0) return std::vector<Blinded>{};
  if (fixed && (count != 1 || fixed->msg_randomizer.size() != kMsgRandomizerSize ||
                fixed->salt.size() != kPssSaltSize))
    return err(std::string("bad override"));
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) return err(std::string("out of memory"));
  BN_MONT_CTX* mont = k.mont.get();
  const BIGNUM* n = k.n.get();

  // Per message: the encoded message m and the blinding factor r, both secret. r is drawn directly in
  // Montgomery form (rho = r*R mod n): a uniform rho is a uniform r, and no conversion is needed.
  std::vector<Blinded> out(count);
  std::vector<Bn> m(count), rho(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t salt[kPssSaltSize];
    if (fixed) {
      std::memcpy(out[i].msg_randomizer.data(), fixed->msg_randomizer.data(), kMsgRandomizerSize);
      std::memcpy(salt, fixed->salt.data(), kPssSaltSize);
    } else if (RAND_bytes(out[i].msg_randomizer.data(), kMsgRandomizerSize) != 1 ||
               RAND_bytes(salt, kPssSaltSize) != 1) {
      return err(std::string("random generator failed"));
    }
    std::vector<std::uint8_t> input(out[i].msg_randomizer.data(), out[i].msg_randomizer.data() + kMsgRandomizerSize);
    input.insert(input.end(), msgs[i].begin(), msgs[i].end());
    auto em = emsa_pss_encode(input, salt, k.bits);
    secure_zero(input.data(), input.size());
    secure_zero(salt, sizeof salt);
    if (!em) return err(std::move(em).error());
    m[i] = bn_from(*em);
    secure_zero(em->data(), em->size());
    rho[i] = bn();
    if (!m[i] || !rho[i]) return err(std::string("out of memory"));
    if (fixed) {
      Bn inv = bn_from(fixed->inverse);
      if (!inv || BN_is_zero(inv.get()) || BN_cmp(inv.get(), n) >= 0 ||
          !BN_mod_inverse(rho[i].get(), inv.get(), n, ctx.get()) ||
          !BN_to_montgomery(rho[i].get(), rho[i].get(), mont, ctx.get()))
        return err(std::string("blinding error"));
    } else {
      do {
        if (!BN_priv_rand_range(rho[i].get(), n)) return err(std::string("random generator failed"));
      } while (BN_is_zero(rho[i].get()));
    }
  }

  // Every r^-1 from one inversion (Montgomery's trick over rho_1..rho_k in the Montgomery domain). The
  // product of the m_i is folded into the value inverted, so the same inversion proves each m_i coprime to
  // n. That value is also multiplied by a fresh random b, so the variable-time inversion sees only a
  // uniform value. Powers of R are tracked in the comments: P = prod r_i, M = prod m_i.
  std::vector<Bn> prefix(count);
  for (std::size_t i = 0; i < count; ++i) {
    prefix[i] = bn();
    if (!prefix[i]) return err(std::string("out of memory"));
    if (i == 0 ? !BN_copy(prefix[0].get(), rho[0].get())
               : !BN_mod_mul_montgomery(prefix[i].get(), prefix[i - 1].get(), rho[i].get(), mont, ctx.get()))
      return err(std::string("blinding error"));
  }  // prefix[k-1] = P*R
  Bn mm = bn(), b = bn(), t = bn(), acc = bn(), tmp = bn();
  if (!mm || !b || !t || !acc || !tmp || !BN_copy(mm.get(), m[0].get())) return err(std::string("out of memory"));
  for (std::size_t i = 1; i < count; ++i)
    if (!BN_mod_mul_montgomery(mm.get(), mm.get(), m[i].get(), mont, ctx.get())) return err(std::string("blinding error"));
  // mm = M * R^(1-k)
  do {
    if (!BN_priv_rand_range(b.get(), n)) return err(std::string("random generator failed"));
  } while (BN_is_zero(b.get()));
  if (!BN_mod_mul_montgomery(t.get(), prefix[count - 1].get(), mm.get(), mont, ctx.get()) ||  // P*M*R^(1-k)
      !BN_mod_mul_montgomery(t.get(), t.get(), b.get(), mont, ctx.get()))                     // P*M*b*R^(-k)
    return err(std::string("blinding error"));
  if (!BN_mod_inverse(tmp.get(), t.get(), n, ctx.get())) {
    // Only a message or factor sharing a factor with n gets here.
    ERR_clear_error();
    return err(std::string("invalid input"));
  }
  if (!BN_mod_mul_montgomery(acc.get(), tmp.get(), mm.get(), mont, ctx.get()) ||  // P^-1 * b^-1
      !BN_mod_mul_montgomery(acc.get(), acc.get(), b.get(), mont, ctx.get()) ||   // P^-1 / R
      !BN_to_montgomery(acc.get(), acc.get(), mont, ctx.get()) ||                 // P^-1
      !BN_to_montgomery(acc.get(), acc.get(), mont, ctx.get()))                   // P^-1 * R
    return err(std::string("blinding error"));
  for (std::size_t i = count; i-- > 0;) {
    // acc is the inverse of prefix[i] (Montgomery form); r_i^-1 is acc * prefix[i-1] (acc alone for i = 0).
    if (i > 0 ? !BN_mod_mul_montgomery(tmp.get(), acc.get(), prefix[i - 1].get(), mont, ctx.get())
              : !BN_copy(tmp.get(), acc.get()))
      return err(std::string("blinding error"));
    if (!BN_from_montgomery(tmp.get(), tmp.get(), mont, ctx.get())) return err(std::string("blinding error"));
    auto& inv = out[i].inverse;
    inv = SecretBytes(k.len);
    if (BN_bn2binpad(tmp.get(), inv.data(), static_cast<int>(k.len)) < 0) return err(std::string("blinding error"));
    if (i > 0 && !BN_mod_mul_montgomery(acc.get(), acc.get(), rho[i].get(), mont, ctx.get()))
      return err(std::string("blinding error"));
  }

  // z = m * r^e mod n, with r^e raised in the Montgomery domain. The exponent is public, so branching on its
  // bits leaks nothing, and OpenSSL's Montgomery multiplication does not branch on operand values.
  Bn x = bn(), z = bn();
  if (!x || !z) return err(std::string("out of memory"));
  const int e_bits = BN_num_bits(k.e.get());
  for (std::size_t i = 0; i < count; ++i) {
    if (!BN_copy(x.get(), rho[i].get())) return err(std::string("blinding error"));
    for (int bit = e_bits - 2; bit >= 0; --bit) {
      if (!BN_mod_mul_montgomery(x.get(), x.get(), x.get(), mont, ctx.get()) ||
          (BN_is_bit_set(k.e.get(), bit) && !BN_mod_mul_montgomery(x.get(), x.get(), rho[i].get(), mont, ctx.get())))
        return err(std::string("blinding error"));
    }
    // x is r^e * R; one Montgomery product with the plain m gives the plain m * r^e.
    if (!BN_mod_mul_montgomery(z.get(), m[i].get(), x.get(), mont, ctx.get())) return err(std::string("blinding error"));
    out[i].blinded_message = SecretBytes(k.len);
    if (BN_bn2binpad(z.get(), out[i].blinded_message.data(), static_cast<int>(k.len)) < 0)
      return err(std::string("blinding error"));
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> BlindRsaPublicKey::finalize(std::span<const std::uint8_t> msg,
                                                                          std::span<const std::uint8_t> blind_sig,
                                                                          const Blinded& blinded) const {
  const auto& k = *impl_;
  if (blind_sig.size() != k.len || blinded.inverse.size() != k.len) return err(std::string("unexpected input size"));
  BnCtx ctx(BN_CTX_secure_new());
  Bn z = bn_from(blind_sig), inv = bn_from(blinded.inverse.span()), s = bn();
  if (!ctx || !z || !inv || !s) return err(std::string("out of memory"));
  // An issuer's answer is always below n; anything else is not a signature.
  if (BN_cmp(z.get(), k.n.get()) >= 0) return err(std::string("invalid signature"));
  BN_set_flags(inv.get(), BN_FLG_CONSTTIME);
  BN_set_flags(s.get(), BN_FLG_CONSTTIME);
  if (!k.mul_mod(s.get(), z.get(), inv.get(), ctx.get())) return err(std::string("unblinding error"));
  std::vector<std::uint8_t> sig(k.len);
  if (BN_bn2binpad(s.get(), sig.data(), static_cast<int>(k.len)) < 0) return err(std::string("unblinding error"));
  if (!verify(msg, blinded.msg_randomizer.span(), sig)) return err(std::string("invalid signature"));
  return sig;
}

bool BlindRsaPublicKey::verify(std::span<const std::uint8_t> msg,
                               std::span<const std::uint8_t, kMsgRandomizerSize> msg_randomizer,
                               std::span<const std::uint8_t> signature) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha384(), nullptr, impl_->pkey.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kPssSaltSize)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha384()) <= 0)
    return false;
  if (EVP_DigestVerifyUpdate(md.get(), msg_randomizer.data(), msg_randomizer.size()) <= 0 ||
      EVP_DigestVerifyUpdate(md.get(), msg.data(), msg.size()) <= 0)
    return false;
  return EVP_DigestVerifyFinal(md.get(), signature.data(), signature.size()) == 1;
}

}  // namespace teskal::service::tokens
