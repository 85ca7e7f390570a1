#pragma once
// Code signing on this machine: a publisher is an Ed25519 key with a certificate subject; a signed file has a
// detached signature beside it ("<file>.sig") over the SHA-256 of its contents; the machine trusts the
// publishers listed in a root-only file under the platform root ("authenticode/trusted_publishers.json"),
// which binds each key to its subject.
//
// Files: a key file (mode 0600) {"subject": "CN=..., O=...", "seed": base64 of 32 bytes}; a signature
// {"public_key": base64, "sha256": hex, "signature": base64}, signed over "teskal-codesign/v1", a zero byte and
// the 32 digest bytes; the trust list {"publishers": [{"subject": ..., "public_key": ...}]}. Subjects are
// written as the certificate's name is shown (most specific element first).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace teskal::platform::codesign {

// One element of a certificate name ("CN", "Teskal"), in the order the name is encoded.
using Rdn = std::pair<std::string, std::string>;
using Name = std::vector<Rdn>;

// "CN=Teskal, O=\"Teskal, Inc.\", C=US" (shown order) to encoded order. Separators "," or ";"; a value may be
// quoted, with "" for a quote inside.
Result<Name, Error> parse_subject(std::string_view shown);
// The name as shown with the most specific element first (reverse = true) or in encoded order; values that
// hold separators, quotes or edge spaces are quoted.
std::string render_name(const Name& name, bool reverse);

using PublicKey = std::array<std::uint8_t, 32>;

struct PublisherKey {
  Name subject;
  SecretArray<32> seed;
  PublicKey public_key{};
};

struct TrustedPublisher {
  Name subject;
  PublicKey public_key{};
};

// A fresh key for `subject`, written to `path` (mode 0600).
Result<PublisherKey, Error> generate_key(std::string_view subject, const std::filesystem::path& path);
Result<PublisherKey, Error> load_key(const std::filesystem::path& path);

// Writes "<file>.sig" for the file's current contents.
Result<void, Error> sign_file(const PublisherKey& key, const std::filesystem::path& file);

// Adds (or replaces, by key) a trusted publisher. Root only.
Result<void, Error> trust_publisher(const TrustedPublisher& publisher);
// The trusted publishers; an absent list is empty. A list that anyone but root could have written is an error.
Result<std::vector<TrustedPublisher>, Error> trusted_publishers();

// ---- Used by the verification ----

std::filesystem::path signature_path(const std::filesystem::path& file);
// SHA-256 of a file's contents (of what is left to read from an open one; `file` names it in errors).
Result<std::array<std::uint8_t, 32>, Error> file_digest(const std::filesystem::path& file);
Result<std::array<std::uint8_t, 32>, Error> fd_digest(int fd, const std::filesystem::path& file);
struct Signature {
  PublicKey public_key{};
  std::array<std::uint8_t, 32> digest{};
  std::array<std::uint8_t, 64> signature{};
};
Result<Signature, Error> parse_signature(std::string_view text);
bool verify(const Signature& sig);

}  // namespace teskal::platform::codesign
