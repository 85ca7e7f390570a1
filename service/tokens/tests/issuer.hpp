#pragma once
// A token issuer for tests: an RSA-PSS key pair and the raw private operation the account service performs on
// blinded messages.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/encoding.hpp"
#include "core/model.hpp"

namespace teskal::service::tokens::testing {

class TestIssuer {
 public:
  explicit TestIssuer(unsigned bits = 2048, const char* algorithm = "RSA-PSS")
      : key_(generate(bits, algorithm), EVP_PKEY_free) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    spki_.assign(der, der + len);
    OPENSSL_free(der);
    BIGNUM *n = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    n_.reset(n);
    d_.reset(d);
  }

  const std::vector<std::uint8_t>& spki() const { return spki_; }
  std::string public_base64() const { return base64_encode(spki_); }
  std::string key_id() const {
    std::uint8_t md[32];
    unsigned int len = 0;
    EVP_Digest(spki_.data(), spki_.size(), md, &len, EVP_sha256(), nullptr);
    return hex_encode(std::span<const std::uint8_t>(md, len));
  }
  core::IssuerKey issuer_key(std::uint64_t not_after, core::TokenClass c = core::TokenClass::Standard) const {
    return core::IssuerKey{key_id(), public_base64(), not_after, c};
  }

  // s = m^d mod n for each blinded message, as the issuer answers.
  core::IssueTokensResponse sign(const core::IssueTokensRequest& request) const {
    core::IssueTokensResponse r;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    int len = BN_num_bytes(n_.get());
    for (const auto& b64 : request.blinded_messages) {
      auto m = *base64_decode(b64);
      Bn mb(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr)), s(BN_new());
      BN_mod_exp(s.get(), mb.get(), d_.get(), n_.get(), ctx.get());
      std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
      BN_bn2binpad(s.get(), out.data(), len);
      r.blind_signatures.push_back(base64_encode(out));
    }
    return r;
  }

 private:
  static EVP_PKEY* generate(unsigned bits, const char* algorithm) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0)
      throw std::runtime_error("key generation failed");
    return key;
  }
  struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
  };
  using Bn = std::unique_ptr<BIGNUM, BnFree>;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::vector<std::uint8_t> spki_;
  Bn n_, d_;
};

// Keys are slow to make: tests share a few.
inline const TestIssuer& issuer(int i = 0) {
  static std::unique_ptr<TestIssuer> pool[5];
  auto& slot = pool[static_cast<std::size_t>(i)];
  if (!slot) slot = std::make_unique<TestIssuer>();
  return *slot;
}

}  // namespace teskal::service::tokens::testing
