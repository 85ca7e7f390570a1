#include "transport/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "transport/wireguard/replay.hpp"

namespace teskal::transport::wireguard {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) { return *hex_decode(s); }
Key key_of(std::string_view s) { return Key(std::span<const std::uint8_t, 32>(hex(s).data(), 32)); }
PublicKey pub_of(std::string_view s) {
  PublicKey p{};
  auto b = hex(s);
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}

// RFC 7748 section 5.2 (first vector) and section 6.1.
TEST(WgCrypto, X25519MatchesRfc7748) {
  Key out;
  ASSERT_TRUE(x25519(out, key_of("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     pub_of("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(hex_encode(out.span()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Key alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_encode(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key k1, k2;
  ASSERT_TRUE(x25519(k1, alice, x25519_public(bob)));
  ASSERT_TRUE(x25519(k2, bob, x25519_public(alice)));
  EXPECT_EQ(hex_encode(k1.span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex_encode(k2.span()), hex_encode(k1.span()));

  // A small-order point gives an all-zero secret, which must be refused.
  EXPECT_FALSE(x25519(out, alice, PublicKey{}));
}

// RFC 8439 section 2.8.2.
TEST(WgCrypto, ChaChaPolyMatchesRfc8439) {
  Key key = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  std::vector<std::uint8_t> sealed(text.size() + kTagLen);
  aead_seal_nonce(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), as_bytes(text), ad, sealed.data());
  EXPECT_EQ(hex_encode(sealed), expected);

  std::vector<std::uint8_t> opened(text.size());
  ASSERT_TRUE(aead_open_nonce(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), sealed, ad, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
  sealed[3] ^= 1;
  EXPECT_FALSE(aead_open_nonce(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), sealed, ad, opened.data()));
}

// RFC 7693 appendix B.
TEST(WgCrypto, Blake2sMatchesRfc7693) {
  EXPECT_EQ(hex_encode(blake2s({as_bytes("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  EXPECT_EQ(blake2s({as_bytes("a"), as_bytes("bc")}), blake2s({as_bytes("abc")}));
}

// The packet cipher is the one-shot AEAD with padding appended, sealed in place or across buffers.
TEST(WgCrypto, PacketCipherAgreesWithOneShotAead) {
  Key key;
  os_random(key.span());
  PacketCipher enc(key, true), dec(key, false);
  std::vector<std::uint8_t> packet(45, 0xab), padded(packet);
  padded.resize(48, 0);
  std::vector<std::uint8_t> a(48 + kTagLen), b(48 + kTagLen);
  enc.seal(7, packet.data(), packet.size(), 3, a.data());
  aead_seal(key, 7, padded, {}, b.data());
  EXPECT_EQ(a, b);
  ASSERT_TRUE(dec.open(7, a.data(), a.size(), a.data()));
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + 48), padded);
  EXPECT_FALSE(dec.open(8, b.data(), b.size(), b.data()));  // wrong counter
}

TEST(WgReplay, WindowAcceptsEachCounterOnceWithinReach) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const std::uint64_t w = ReplayWindow::kWindow;
  const std::vector<Step> steps = {
      {0, true},         {0, false},          // duplicate
      {2, true},         {1, true},           // late but within the window
      {1, false},        {w + 10, true},      // big jump forward
      {9, false},        {10, true},          // 10 is exactly at the window's edge, 9 past it
      {11, true},        {w + 9, true},       //
      {w + 10, false},   {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},          // never past the message limit
  };
  ReplayWindow win;
  for (const auto& s : steps) {
    EXPECT_EQ(win.check(s.counter), s.accepted) << s.counter;
    EXPECT_EQ(win.update(s.counter), s.accepted) << s.counter;
  }
}

TEST(WgReplay, MovingFarAheadForgetsOldBits) {
  ReplayWindow win;
  // Fill a block, then move exactly one ring length ahead: the reused block must be clear again.
  for (std::uint64_t c = 0; c < 64; ++c) ASSERT_TRUE(win.update(c));
  const std::uint64_t ring = ReplayWindow::kBlocks * 64;
  ASSERT_TRUE(win.update(ring + 5));
  EXPECT_TRUE(win.update(ring + 4));
  EXPECT_TRUE(win.update(ring + 6));
  EXPECT_FALSE(win.update(ring + 6));
}

}  // namespace
}  // namespace teskal::transport::wireguard
