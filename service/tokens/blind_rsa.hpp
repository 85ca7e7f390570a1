#pragma once
// RSA blind signatures, RSABSSA-SHA384-PSS-Randomized (RFC 9474): the client side only. The issuer signs a
// blinded message without seeing it; finalize unblinds the answer and checks it is a valid RSA-PSS signature
// over the randomizer and the message before anything is kept.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace teskal::service::tokens {

inline constexpr std::size_t kMsgRandomizerSize = 32;
inline constexpr std::size_t kPssSaltSize = 48;  // SHA-384 output size
inline constexpr unsigned kMinModulusBits = 2048;
inline constexpr unsigned kMaxModulusBits = 4096;

struct Blinded {
  SecretBytes blinded_message;                     // modulus length; sent to the issuer
  SecretBytes inverse;                             // the blinding inverse, modulus length
  SecretArray<kMsgRandomizerSize> msg_randomizer;  // prefixed to the message before encoding
};

// Fixed values in place of the random ones, so published test vectors can be reproduced.
struct BlindingOverride {
  std::span<const std::uint8_t> msg_randomizer;  // 32 bytes
  std::span<const std::uint8_t> salt;            // 48 bytes
  std::span<const std::uint8_t> inverse;         // the blinding inverse r^-1 mod n, big-endian
};

class BlindRsaPublicKey {
 public:
  // A DER SubjectPublicKeyInfo whose algorithm is id-RSASSA-PSS, with a modulus of 2048 to 4096 bits.
  static Result<std::shared_ptr<const BlindRsaPublicKey>, std::string> from_spki(std::span<const std::uint8_t> der);
  // Modulus and exponent, big-endian.
  static Result<std::shared_ptr<const BlindRsaPublicKey>, std::string> from_components(
      std::span<const std::uint8_t> n, std::span<const std::uint8_t> e);

  ~BlindRsaPublicKey();
  BlindRsaPublicKey(const BlindRsaPublicKey&) = delete;
  BlindRsaPublicKey& operator=(const BlindRsaPublicKey&) = delete;

  std::size_t modulus_len() const;
  unsigned modulus_bits() const;

  // Prepare (random 32-byte prefix) and Blind.
  Result<Blinded, std::string> blind(std::span<const std::uint8_t> msg,
                                     const BlindingOverride* fixed = nullptr) const;
  // The same for several messages, each with its own randomizer, salt and blinding factor; the blinding
  // inverses are found with one modular inversion for the whole batch.
  Result<std::vector<Blinded>, std::string> blind_batch(std::span<const std::vector<std::uint8_t>> msgs) const;
  // Unblinds `blind_sig` and verifies the result as RSASSA-PSS (SHA-384, MGF1-SHA-384, salt 48) over
  // randomizer || msg; gives the signature only when it verifies.
  Result<std::vector<std::uint8_t>, std::string> finalize(std::span<const std::uint8_t> msg,
                                                          std::span<const std::uint8_t> blind_sig,
                                                          const Blinded& blinded) const;
  bool verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t, kMsgRandomizerSize> msg_randomizer,
              std::span<const std::uint8_t> signature) const;

 private:
  struct Impl;
  Result<std::vector<Blinded>, std::string> blind_all(std::span<const std::span<const std::uint8_t>> msgs,
                                                      const BlindingOverride* fixed) const;
  explicit BlindRsaPublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// EMSA-PSS-ENCODE (RFC 8017) with SHA-384 and MGF1-SHA-384 for a modulus of `mod_bits` bits.
Result<std::vector<std::uint8_t>, std::string> emsa_pss_encode(std::span<const std::uint8_t> msg,
                                                               std::span<const std::uint8_t> salt,
                                                               unsigned mod_bits);

}  // namespace teskal::service::tokens
