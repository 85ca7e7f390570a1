/*
 * Checks minisign signatures with libsodium. Key and signature files are split into lines, their
 * base64 lines are decoded to exact lengths, and the fields are read at fixed offsets.
 * Verification runs the cheap checks first: shape, algorithm and key id. It then checks the
 * Ed25519 signature over the data or its BLAKE2b-512 hash, and finally the global signature over
 * the signature and the trusted comment. Each step has its own MinisignError, and only a fully
 * verified file yields its trusted comment.
 */
#include "apps/windows/updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/encoding.hpp"

namespace teskal::ui::desktop {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A signature file is four short lines; anything much longer is not one.
constexpr std::size_t kMaxSignatureFile = 8192;
constexpr std::size_t kMaxKeyFile = 2048;

void ensure_sodium() {
  // A function-local static, so sodium_init runs once even when first calls are concurrent.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // libsodium cannot run without its own start-up
}

// Lines without their "\n" (and a "\r" before it); a last empty line after the final "\n" is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // "a\r\nb\n" yields "a" and "b". An empty line in the middle is kept, so "a\n\nb" gives three
    // lines.
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view b64) {
  std::array<std::uint8_t, N> out{};
  auto n = base64_decode_into(b64, out);
  // A failed decoding, or one of another length, is refused, so every later offset lies inside the
  // array.
  if (!n || *n != N) return std::nullopt;
  return out;
}

}  // namespace

std::string_view display(MinisignError e) {
  switch (e) {
    case MinisignError::MalformedKey: return "malformed minisign public key";
    case MinisignError::MalformedSignature: return "malformed minisign signature";
    case MinisignError::KeyMismatch: return "signed with another key";
    case MinisignError::BadSignature: return "signature does not verify";
    case MinisignError::BadTrustedComment: return "trusted comment signature does not verify";
  }
  return "minisign error";
}

Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view file_text) {
  if (file_text.size() > kMaxKeyFile) return err(MinisignError::MalformedKey);
  auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return err(MinisignError::MalformedKey);
  auto raw = decode_exact<42>(lines[1]);
  // The 42 bytes are the algorithm "Ed", the 8-byte key id at offset 2, then the 32-byte Ed25519
  // key at offset 10.
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return err(MinisignError::MalformedKey);
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                                   std::span<const std::uint8_t> data) {
  ensure_sodium();
  if (signature_file.size() > kMaxSignatureFile) return err(MinisignError::MalformedSignature);
  auto lines = split_lines(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return err(MinisignError::MalformedSignature);
  // The signature line is 74 bytes: 2 algorithm bytes, the 8-byte key id at offset 2, and the
  // 64-byte signature at offset 10. The global signature is 64 bytes.
  auto sig = decode_exact<74>(lines[1]);
  auto global = decode_exact<64>(lines[3]);
  if (!sig || !global) return err(MinisignError::MalformedSignature);
  // "Ed": Ed25519 over the data itself; "ED": over its BLAKE2b-512 hash (what minisign writes by default).
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    prehashed = false;
  } else {
    return err(MinisignError::MalformedSignature);
  }
  // The key id is compared before any cryptography, so another key's file fails as KeyMismatch. A
  // forged matching id still fails at the signature check.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) return err(MinisignError::KeyMismatch);
  const std::uint8_t* signature = sig->data() + 10;

  int verified;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // An unkeyed hash of the largest size, 64 bytes, which is what an "ED" signature signs.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return err(MinisignError::BadSignature);

  auto comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix, so neither can be swapped on its own.
  std::vector<std::uint8_t> bound(signature, signature + 64);
  bound.insert(bound.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), bound.data(), bound.size(), key.key.data()) != 0)
    return err(MinisignError::BadTrustedComment);
  return std::string(comment);
}

}  // namespace teskal::ui::desktop
