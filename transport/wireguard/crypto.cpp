#include "transport/wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace teskal::transport::wireguard {
namespace {

// These calls fail only when memory runs out or the library lacks the algorithm; neither can be handled here.
void need(bool ok) {
  if (!ok) throw std::bad_alloc();
}

const EVP_MD* blake2s_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) throw std::runtime_error("OpenSSL has no BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* fetch_mac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (!m) throw std::runtime_error(std::string("OpenSSL has no ") + name);
  return m;
}

// Template contexts with their parameters set once; each use works on a duplicate.
const EVP_MAC_CTX* hmac_template() {
  static EVP_MAC_CTX* ctx = [] {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(fetch_mac("HMAC"));
    need(c != nullptr);
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    need(EVP_MAC_CTX_set_params(c, p) == 1);
    return c;
  }();
  return ctx;
}

const EVP_MAC_CTX* blake2s_mac_template() {
  static EVP_MAC_CTX* ctx = [] {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(fetch_mac("BLAKE2SMAC"));
    need(c != nullptr);
    std::size_t size = kMacLen;
    OSSL_PARAM p[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    need(EVP_MAC_CTX_set_params(c, p) == 1);
    return c;
  }();
  return ctx;
}

const EVP_CIPHER* chacha_cipher() {
  static EVP_CIPHER* c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!x) throw std::runtime_error("OpenSSL has no ChaCha20-Poly1305");
    return x;
  }();
  return c;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void mac_run(const EVP_MAC_CTX* tmpl, Bytes key, std::initializer_list<Bytes> parts, std::uint8_t* out,
             std::size_t out_len) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_dup(tmpl));
  need(c != nullptr);
  need(EVP_MAC_init(c.get(), key.data(), key.size(), nullptr) == 1);
  for (auto p : parts)
    if (!p.empty()) need(EVP_MAC_update(c.get(), p.data(), p.size()) == 1);
  std::size_t n = 0;
  need(EVP_MAC_final(c.get(), out, &n, out_len) == 1 && n == out_len);
}

void make_nonce(std::uint8_t nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

void chacha_seal(EVP_CIPHER_CTX* c, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, Bytes ad,
                 std::uint8_t* out, std::size_t zeros = 0) {
  static const std::uint8_t kZeros[16] = {};
  int n = 0;
  need(EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) == 1);
  if (!ad.empty()) need(EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1);
  if (len) need(EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1);
  if (zeros) need(zeros <= sizeof kZeros && EVP_EncryptUpdate(c, out + len, &n, kZeros, static_cast<int>(zeros)) == 1);
  len += zeros;
  need(EVP_EncryptFinal_ex(c, out + len, &n) == 1);
  need(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len) == 1);
}

bool chacha_open(EVP_CIPHER_CTX* c, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, Bytes ad,
                 std::uint8_t* out) {
  if (len < kTagLen) return false;
  std::size_t body = len - kTagLen;
  // The tag is read before decryption, which may overwrite the input.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, in + body, kTagLen);
  int n = 0;
  need(EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) == 1);
  if (!ad.empty()) need(EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1);
  if (body) need(EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(body)) == 1);
  need(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1);
  return EVP_DecryptFinal_ex(c, out + body, &n) == 1;
}

std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> one_shot_ctx(const Key& key, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  need(c != nullptr);
  need(EVP_CipherInit_ex2(c.get(), chacha_cipher(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1);
  return c;
}

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  }
};

}  // namespace

void os_random(std::span<std::uint8_t> out) {
  need(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1);
}

PublicKey x25519_public(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyLen));
  need(k != nullptr);
  PublicKey pub{};
  std::size_t n = pub.size();
  need(EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n) == 1 && n == pub.size());
  return pub;
}

bool x25519(Key& out, const Key& private_key, const PublicKey& public_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyLen));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), kKeyLen));
  need(k != nullptr && peer != nullptr);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new(k.get(), nullptr));
  need(c != nullptr);
  need(EVP_PKEY_derive_init(c.get()) == 1);
  if (EVP_PKEY_derive_set_peer(c.get(), peer.get()) != 1) return false;
  std::size_t n = kKeyLen;
  // OpenSSL refuses an all-zero shared secret here.
  if (EVP_PKEY_derive(c.get(), out.data(), &n) != 1 || n != kKeyLen) {
    out.wipe();
    return false;
  }
  return true;
}

Hash blake2s(std::initializer_list<Bytes> parts) {
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  need(c != nullptr);
  need(EVP_DigestInit_ex2(c.get(), blake2s_md(), nullptr) == 1);
  for (auto p : parts)
    if (!p.empty()) need(EVP_DigestUpdate(c.get(), p.data(), p.size()) == 1);
  Hash h{};
  unsigned n = 0;
  need(EVP_DigestFinal_ex(c.get(), h.data(), &n) == 1 && n == h.size());
  return h;
}

Mac blake2s_mac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac m{};
  mac_run(blake2s_mac_template(), key, parts, m.data(), m.size());
  return m;
}

void hmac_blake2s(std::span<std::uint8_t, 32> out, Bytes key, std::initializer_list<Bytes> parts) {
  mac_run(hmac_template(), key, parts, out.data(), out.size());
}

namespace {
// t0 = HMAC(ck, input); t1 = HMAC(t0, 0x1); t(i) = HMAC(t0, t(i-1) || i).
void kdf(Key& ck, Key* k1, Key* k2, Bytes input) {
  Key t0;
  hmac_blake2s(t0.span(), ck.span(), {input});
  Key t1;
  const std::uint8_t one = 1, two = 2, three = 3;
  hmac_blake2s(t1.span(), t0.span(), {Bytes(&one, 1)});
  if (k1) {
    Key t2;
    hmac_blake2s(t2.span(), t0.span(), {t1.span(), Bytes(&two, 1)});
    if (k2) hmac_blake2s(k2->span(), t0.span(), {t2.span(), Bytes(&three, 1)});
    *k1 = t2;
  }
  ck = t1;
}
}  // namespace

void kdf1(Key& ck, Bytes input) { kdf(ck, nullptr, nullptr, input); }
void kdf2(Key& ck, Key& k1, Bytes input) { kdf(ck, &k1, nullptr, input); }
void kdf3(Key& ck, Key& k1, Key& k2, Bytes input) { kdf(ck, &k1, &k2, input); }

void aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  aead_seal_nonce(key, std::span<const std::uint8_t, 12>(nonce, 12), plaintext, ad, out);
}

bool aead_open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  return aead_open_nonce(key, std::span<const std::uint8_t, 12>(nonce, 12), ciphertext, ad, out);
}

void aead_seal_nonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plaintext, Bytes ad,
                     std::uint8_t* out) {
  auto c = one_shot_ctx(key, true);
  chacha_seal(c.get(), nonce.data(), plaintext.data(), plaintext.size(), ad, out);
}

bool aead_open_nonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes ciphertext, Bytes ad,
                     std::uint8_t* out) {
  auto c = one_shot_ctx(key, false);
  return chacha_open(c.get(), nonce.data(), ciphertext.data(), ciphertext.size(), ad, out);
}

void xaead_seal(const Key& key, std::span<const std::uint8_t, kXNonceLen> nonce, Bytes plaintext, Bytes ad,
                std::uint8_t* out) {
  static SodiumInit init;
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key& key, std::span<const std::uint8_t, kXNonceLen> nonce, Bytes ciphertext, Bytes ad,
                std::uint8_t* out) {
  static SodiumInit init;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

PacketCipher::PacketCipher(const Key& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  need(ctx_ != nullptr);
  need(EVP_CipherInit_ex2(ctx_, chacha_cipher(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1);
}

PacketCipher::~PacketCipher() { EVP_CIPHER_CTX_free(ctx_); }

void PacketCipher::seal(std::uint64_t counter, const std::uint8_t* in, std::size_t len, std::size_t zeros,
                        std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  chacha_seal(ctx_, nonce, in, len, {}, out, zeros);
}

bool PacketCipher::open(std::uint64_t counter, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  std::uint8_t nonce[12];
  make_nonce(nonce, counter);
  return chacha_open(ctx_, nonce, in, len, {}, out);
}

bool equal_ct(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace teskal::transport::wireguard
