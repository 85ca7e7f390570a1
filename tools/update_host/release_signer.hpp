#pragma once
// Update-signing keys and signed releases for tests, made by the minisign program itself: a key pair without
// a password in a private folder, signatures with a chosen trusted comment (prehashed, or the legacy form).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace teskal::tools::update_host {

class ReleaseSigner {
 public:
  // A new key pair; nothing when minisign cannot make one (the reason goes to standard error).
  static std::unique_ptr<ReleaseSigner> generate();
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  // The public key file's text, and its base64 as the updater settings hold it.
  const std::string& public_key_file() const { return public_key_; }
  std::string public_key_base64() const;

  // The signature file's text for `data`; empty when minisign failed.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;
  // The same, as base64: the manifest's "signature" member.
  std::string sign_base64(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;

 private:
  ReleaseSigner() = default;
  std::filesystem::path dir_;
  std::string public_key_;
};

// Key pairs made once per test program and kept until it ends: 0 the release key, 1 another one. Nothing
// when minisign cannot make them.
const ReleaseSigner* test_signer(int which = 0);

// A manifest naming one release for 64-bit Windows.
std::string release_manifest(std::string_view version, std::string_view url, std::string_view signature_base64);

}  // namespace teskal::tools::update_host
