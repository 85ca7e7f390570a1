#pragma once
// The primitives of the WireGuard protocol: X25519, ChaCha20-Poly1305, XChaCha20-Poly1305, BLAKE2s (hash,
// keyed 128-bit MAC) and HMAC-BLAKE2s with the HKDF built on it. OpenSSL does all but XChaCha20 (libsodium).

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "common/secret.hpp"

struct evp_cipher_ctx_st;

namespace teskal::transport::wireguard {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMacLen = 16;
inline constexpr std::size_t kXNonceLen = 24;

using Key = SecretArray<kKeyLen>;  // private keys, ephemerals, chaining keys, symmetric keys
using PublicKey = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, 32>;  // the handshake transcript: public
using Mac = std::array<std::uint8_t, kMacLen>;
using Bytes = std::span<const std::uint8_t>;

// Fills a buffer with random bytes. Tests and fuzzers inject a deterministic one.
using RandomFn = std::function<void(std::span<std::uint8_t>)>;
void os_random(std::span<std::uint8_t> out);

PublicKey x25519_public(const Key& private_key);
// False when the result is all zero (a small-order public key).
bool x25519(Key& out, const Key& private_key, const PublicKey& public_key);

// BLAKE2s-256 over the concatenation of the parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output; keys of 16 or 32 bytes.
Mac blake2s_mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
void hmac_blake2s(std::span<std::uint8_t, 32> out, Bytes key, std::initializer_list<Bytes> parts);

// HKDF on HMAC-BLAKE2s: the chaining key moves to the first output; the others go to the given keys.
void kdf1(Key& ck, Bytes input);
void kdf2(Key& ck, Key& k1, Bytes input);
void kdf3(Key& ck, Key& k1, Key& k2, Bytes input);

// ChaCha20-Poly1305 with a 12-byte nonce of 4 zero bytes and a little-endian counter. `out` holds
// plaintext + 16 bytes when sealing; `in` and `out` may be the same buffer.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad, std::uint8_t* out);
bool aead_open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes ad, std::uint8_t* out);
// The same with an explicit 12-byte nonce (test vectors).
void aead_seal_nonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plaintext, Bytes ad,
                     std::uint8_t* out);
bool aead_open_nonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes ciphertext, Bytes ad,
                     std::uint8_t* out);

void xaead_seal(const Key& key, std::span<const std::uint8_t, kXNonceLen> nonce, Bytes plaintext, Bytes ad,
                std::uint8_t* out);
bool xaead_open(const Key& key, std::span<const std::uint8_t, kXNonceLen> nonce, Bytes ciphertext, Bytes ad,
                std::uint8_t* out);

// A ChaCha20-Poly1305 key set up once for many packets (the transport-data path): one cipher context, no
// allocation per packet. One direction per object.
class PacketCipher {
 public:
  PacketCipher(const Key& key, bool encrypt);
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  // Seals `len` bytes from `in` followed by `zeros` zero bytes (padding, < 16) to `out`, then the tag.
  void seal(std::uint64_t counter, const std::uint8_t* in, std::size_t len, std::size_t zeros, std::uint8_t* out);
  // Opens `len` bytes (tag included) from `in` to `out`; false when authentication fails.
  bool open(std::uint64_t counter, const std::uint8_t* in, std::size_t len, std::uint8_t* out);

 private:
  evp_cipher_ctx_st* ctx_;
};

// Constant-time comparison.
bool equal_ct(Bytes a, Bytes b);

}  // namespace teskal::transport::wireguard
