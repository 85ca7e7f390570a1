// Blinding and finalizing a batch of 32 access tokens with a 4096-bit issuer key, beside the floor: one raw
// RSA public operation per token with OpenSSL.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "common/encoding.hpp"
#include "service/tokens/token_store.hpp"

namespace {

using namespace teskal;
using namespace teskal::service::tokens;

// This fixed clock reading goes to every prepare call, and the issuer key expires 86400 s after
// it, so the key is always unexpired here.
constexpr std::uint64_t kNow = 1'700'000'000;
// Each prepare blinds 32 messages, and the floor runs 32 raw public operations per iteration to
// match.
constexpr std::uint32_t kBatch = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Setup calls this, and main builds Setup outside any try, so a failure there ends the program.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Setup {
  Pkey private_key;  // the issuer's, for signing blinded messages (CRT)
  Pkey public_key;   // rsaEncryption, for the floor
  // The key id is the hex of the SHA-256 of the SPKI DER, so it is 64 hex characters, filled in by
  // the constructor.
  core::IssuerKey issuer_key;
  // The modulus length in bytes: 512 for this 4096-bit key. It sizes the raw inputs and the
  // signatures.
  std::size_t len = 0;

  Setup() {
    PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    check(gen && EVP_PKEY_keygen_init(gen.get()) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 4096) > 0 &&
              EVP_PKEY_generate(gen.get(), &k) > 0,
          "keygen");
    private_key.reset(k);
    len = static_cast<std::size_t>(EVP_PKEY_get_size(k));
    // The caller owns n and e. Both stay alive until from_ne has built both public keys from them,
    // and they are freed right after.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
    public_key = from_ne("RSA", n, e);
    // The directory carries the key as an RSASSA-PSS SubjectPublicKeyInfo.
    Pkey pss = from_ne("RSA-PSS", n, e);
    BN_free(n);
    BN_free(e);
    // Passing a null der lets i2d_PUBKEY allocate the buffer, which is then copied into spki and
    // freed with OPENSSL_free.
    unsigned char* der = nullptr;
    int der_len = i2d_PUBKEY(pss.get(), &der);
    check(der_len > 0, "i2d_PUBKEY");
    std::vector<std::uint8_t> spki(der, der + der_len);
    OPENSSL_free(der);
    std::uint8_t md[32];
    unsigned md_len = 0;
    EVP_Digest(spki.data(), spki.size(), md, &md_len, EVP_sha256(), nullptr);
    issuer_key = {hex_encode(std::span<const std::uint8_t>(md, md_len)), base64_encode(spki), kNow + 86400,
                  core::TokenClass::Standard};
  }

  // Builds a key holding only the public part (n, e) under the given algorithm name. The same
  // modulus gives the plain-RSA key for the floor and the RSA-PSS key for the directory.
  static Pkey from_ne(const char* type, const BIGNUM* n, const BIGNUM* e) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                  OSSL_PARAM_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* k = nullptr;
    check(ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
              EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) > 0,
          "fromdata");
    return Pkey(k);
  }

  // What the issuer does: the raw private operation on each blinded message.
  core::IssueTokensResponse sign(const core::IssueTokensRequest& req) const {
    core::IssueTokensResponse out;
    PkeyCtx ctx(EVP_PKEY_CTX_new(private_key.get(), nullptr));
    // Decrypting without padding is the bare m^d mod n, which is exactly a blind signature on a
    // blinded message.
    check(EVP_PKEY_decrypt_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) > 0, "sign");
    for (const auto& b : req.blinded_messages) {
      auto m = *base64_decode(b);
      // The raw operation writes a full modulus-length result, so s holds len bytes.
      std::vector<std::uint8_t> s(len);
      std::size_t s_len = s.size();
      check(EVP_PKEY_decrypt(ctx.get(), s.data(), &s_len, m.data(), m.size()) > 0, "raw private");
      out.blind_signatures.push_back(base64_encode(s));
    }
    return out;
  }
};

// The static is built on the first call, and main makes that call before any benchmark runs, so
// the 4096-bit key generation never lands in a timing.
const Setup& setup() {
  static const Setup s;
  return s;
}

void BM_RawPublic32(benchmark::State& state) {
  const auto& s = setup();
  std::vector<std::vector<std::uint8_t>> inputs(kBatch, std::vector<std::uint8_t>(s.len));
  for (auto& in : inputs) {
    RAND_bytes(in.data(), static_cast<int>(in.size()));
    // A full 4096-bit modulus has its top bit set, so its first byte is at least 0x80. An input
    // whose first byte is 0x01 is therefore smaller than the modulus.
    in[0] = 0x01;  // below the modulus
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new(s.public_key.get(), nullptr));
  check(EVP_PKEY_encrypt_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) > 0, "raw");
  std::vector<std::uint8_t> out(s.len);
  for (auto _ : state) {
    for (const auto& in : inputs) {
      std::size_t out_len = out.size();
      if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, in.data(), in.size()) <= 0) state.SkipWithError("raw");
      benchmark::DoNotOptimize(out.data());
    }
  }
}

void BM_Blind32(benchmark::State& state) {
  const auto& s = setup();
  TokenStore store;
  for (auto _ : state) {
    auto req = store.prepare(s.issuer_key, kBatch, kNow);
    if (!req) state.SkipWithError("prepare failed");
    benchmark::DoNotOptimize(req);
  }
}

void BM_Finalize32(benchmark::State& state) {
  const auto& s = setup();
  TokenStore store;
  for (auto _ : state) {
    // The client's prepare and the issuer's signing stay off the clock, so only finalize over 32
    // signatures is timed.
    state.PauseTiming();
    auto req = store.prepare(s.issuer_key, kBatch, kNow);
    auto resp = s.sign(*req);
    state.ResumeTiming();
    auto n = store.finalize(s.issuer_key.key_id, resp);
    if (!n || *n != kBatch) state.SkipWithError("finalize failed");
    state.PauseTiming();
    // Clearing off the clock gives every iteration an empty store, so finalize always sees exactly
    // one batch of 32.
    store.clear();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_RawPublic32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blind32)->Unit(benchmark::kMillisecond);
// The fixed count bounds how many batches get signed off the clock with the private key. It also
// adds the "/iterations:24" suffix that main looks up by name.
BENCHMARK(BM_Finalize32)->Unit(benchmark::kMillisecond)->Iterations(24);

}  // namespace

int main(int argc, char** argv) {
  setup();
  auto t = teskal::bench::run_all(argc, argv);
  // Each ratio is floor time over the measured time, so 0.5 lets blinding or finalizing cost at
  // most twice the raw public operations. For example, a floor of 4 ms against a blind of 6 ms
  // gives 0.67.
  const auto floor = t.cpu_times("BM_RawPublic32");
  teskal::bench::print_ratio("token_raw_public_vs_blind32", teskal::bench::ratio_of(floor, t.cpu_times("BM_Blind32")), 0.5,
                             "CPU time");
  teskal::bench::print_ratio("token_raw_public_vs_finalize32",
                             teskal::bench::ratio_of(floor, t.cpu_times("BM_Finalize32/iterations:24")), 0.5, "CPU time");
  return 0;
}
