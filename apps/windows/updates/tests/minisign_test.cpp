#include "apps/windows/updates/minisign.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "tools/update_host/release_signer.hpp"

namespace teskal::ui::desktop {
namespace {

using tools::update_host::ReleaseSigner;

class MinisignTest : public ::testing::Test {
 protected:
  static MinisignPublicKey key_of(const ReleaseSigner& s) { return *parse_minisign_public_key(s.public_key_file()); }

  const ReleaseSigner* signer_ = tools::update_host::test_signer(0);
  const ReleaseSigner* other_ = tools::update_host::test_signer(1);
};

// Replaces line `i` (0-based) of a signature file.
std::string with_line(std::string_view file, std::size_t i, std::string_view line) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : file) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  lines.at(i) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(std::string_view file, std::size_t i) {
  for (std::size_t n = 0; n < i; ++n) file.remove_prefix(file.find('\n') + 1);
  return std::string(file.substr(0, file.find('\n')));
}

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignaturesAndGivesTheTrustedComment) {
  ASSERT_TRUE(signer_ && other_);
  std::string data = "installer bytes \x01\x02\x03";
  for (bool legacy : {false, true}) {
    auto sig = signer_->sign(data, "version:0.1.3\tfile:setup.exe", legacy);
    ASSERT_FALSE(sig.empty());
    auto r = verify_minisign(key_of(*signer_), sig, as_bytes(data));
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(*r, "version:0.1.3\tfile:setup.exe");
    // Windows line ends are read the same way.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify_minisign(key_of(*signer_), crlf, as_bytes(data)));
  }
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  ASSERT_TRUE(signer_ && other_);
  std::string data(5000, 'x');
  auto sig = signer_->sign(data, "version:0.1.3");
  auto key = key_of(*signer_);

  std::string altered = data;
  altered[4321] ^= 1;
  EXPECT_EQ(verify_minisign(key, sig, as_bytes(altered)).error(), MinisignError::BadSignature);
  EXPECT_EQ(verify_minisign(key, sig, as_bytes(data.substr(1))).error(), MinisignError::BadSignature);

  // Another key's signature is refused by its key id, and also when that id is forged to match.
  auto foreign = other_->sign(data, "version:0.1.3");
  EXPECT_EQ(verify_minisign(key, foreign, as_bytes(data)).error(), MinisignError::KeyMismatch);
  auto raw = *base64_decode(line_of(foreign, 1));
  std::copy(key.key_id.begin(), key.key_id.end(), raw.begin() + 2);
  auto forged = with_line(foreign, 1, base64_encode(raw));
  EXPECT_EQ(verify_minisign(key, forged, as_bytes(data)).error(), MinisignError::BadSignature);

  // The trusted comment is bound by the global signature: changing it, or moving another signature's global
  // signature over, fails.
  EXPECT_EQ(verify_minisign(key, with_line(sig, 2, "trusted comment: version:9.9.9"), as_bytes(data)).error(),
            MinisignError::BadTrustedComment);
  auto other_comment = signer_->sign(data, "version:0.1.4");
  EXPECT_EQ(verify_minisign(key, with_line(sig, 3, line_of(other_comment, 3)), as_bytes(data)).error(),
            MinisignError::BadTrustedComment);
}

TEST_F(MinisignTest, RefusesMalformedSignatureFiles) {
  ASSERT_TRUE(signer_);
  std::string data = "abc";
  auto sig = signer_->sign(data, "version:0.1.3");
  auto key = key_of(*signer_);
  auto raw = *base64_decode(line_of(sig, 1));
  auto unknown_alg = raw;
  unknown_alg[1] = 'X';
  const std::string cases[] = {
      "",
      sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1),          // three lines
      sig + "one more line\n",                                        // five lines
      with_line(sig, 0, "comment: no prefix"),                        // first line not an untrusted comment
      with_line(sig, 2, "trusted-comment: version:0.1.3"),            // third line not a trusted comment
      with_line(sig, 1, line_of(sig, 1) + "A"),                       // not base64
      with_line(sig, 1, base64_encode(std::span(raw).first(73))),     // short signature line
      with_line(sig, 1, base64_encode(unknown_alg)),                  // unknown algorithm
      with_line(sig, 3, base64_encode(std::vector<std::uint8_t>(63))),  // short global signature
      with_line(sig, 2, "trusted comment: " + std::string(9000, 'a')),  // far too long
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_minisign(key, c, as_bytes(data)).error(), MinisignError::MalformedSignature) << c;
}

TEST_F(MinisignTest, ReadsOnlyEd25519PublicKeyFiles) {
  ASSERT_TRUE(signer_);
  auto file = signer_->public_key_file();
  auto parsed = parse_minisign_public_key(file);
  ASSERT_TRUE(parsed);
  // The key id in the comment line is the id's bytes read as a little-endian number.
  std::string id_hex;
  for (auto it = parsed->key_id.rbegin(); it != parsed->key_id.rend(); ++it) id_hex += hex_encode(std::span(&*it, 1));
  for (auto& c : id_hex) c = static_cast<char>(std::toupper(c));
  // minisign prints the number without leading zeros.
  id_hex.erase(0, std::min(id_hex.find_first_not_of('0'), id_hex.size() - 1));
  EXPECT_EQ(line_of(file, 0), "untrusted comment: minisign public key " + id_hex);

  auto key_line = line_of(file, 1);
  auto raw = *base64_decode(key_line);
  auto other_alg = raw;
  other_alg[1] = 'D';
  const std::string bad[] = {
      "",
      key_line + "\n",                                                  // no comment line
      "untrusted comment: k\n" + key_line + "\nextra\n",                // three lines
      "untrusted comment: k\n" + base64_encode(std::span(raw).first(41)) + "\n",
      "untrusted comment: k\n" + base64_encode(other_alg) + "\n",
      "untrusted comment: k\n" + key_line.substr(1) + "\n",
  };
  for (const auto& b : bad) EXPECT_EQ(parse_minisign_public_key(b).error(), MinisignError::MalformedKey) << b;
}

// The identity point as public key with the identity as R and S = 0 "verifies" any message under a lax
// Ed25519 check; the strict one refuses it.
TEST(MinisignStrict, RefusesSmallOrderKeysAndSignatures) {
  std::vector<std::uint8_t> key_raw = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  key_raw.push_back(1);
  key_raw.resize(42, 0);
  auto key = parse_minisign_public_key("untrusted comment: k\n" + base64_encode(key_raw) + "\n");
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> sig = {'E', 'D', 1, 2, 3, 4, 5, 6, 7, 8};
  sig.push_back(1);
  sig.resize(74, 0);
  std::vector<std::uint8_t> global(64, 0);
  global[0] = 1;
  auto file = "untrusted comment: s\n" + base64_encode(sig) + "\ntrusted comment: version:0.1.3\n" +
              base64_encode(global) + "\n";
  EXPECT_EQ(verify_minisign(*key, file, as_bytes("anything")).error(), MinisignError::BadSignature);
}

}  // namespace
}  // namespace teskal::ui::desktop
