#include "transport/wireguard/handshake.hpp"

#include <cstring>

#include "common/encoding.hpp"
#include "transport/wireguard/messages.hpp"

namespace teskal::transport::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

const Hash& initial_chaining() {
  static const Hash ck = blake2s({as_bytes(kConstruction)});
  return ck;
}

Key initial_chaining_key() { return Key(std::span<const std::uint8_t, 32>(initial_chaining())); }

// HASH(HASH(C0 || identifier) || responder static).
Hash initial_hash(const PublicKey& responder) {
  Hash h = blake2s({initial_chaining(), as_bytes(kIdentifier)});
  return blake2s({h, responder});
}

void mix_hash(Hash& h, Bytes data) { h = blake2s({h, data}); }

PublicKey to_public(std::span<const std::uint8_t> b) {
  PublicKey p{};
  std::memcpy(p.data(), b.data(), p.size());
  return p;
}

// Both roles end the same way: (T1, T2) = KDF2(C, empty); the initiator sends with T1.
SessionKeys split(const Key& chaining, bool initiator, std::uint32_t local, std::uint32_t remote) {
  Key t1 = chaining;
  Key t2;
  kdf2(t1, t2, {});
  SessionKeys keys;
  keys.local_index = local;
  keys.remote_index = remote;
  keys.send = initiator ? t1 : t2;
  keys.recv = initiator ? t2 : t1;
  return keys;
}

}  // namespace

std::string_view error_text(WgError e) {
  switch (e) {
    case WgError::BufferTooSmall: return "destination buffer too small";
    case WgError::WrongIndex: return "unknown session index";
    case WgError::WrongKey: return "unknown static key";
    case WgError::ReplayedTimestamp: return "replayed handshake timestamp";
    case WgError::InvalidMac: return "invalid mac1";
    case WgError::InvalidAeadTag: return "message failed authentication";
    case WgError::DuplicateCounter: return "duplicate or stale counter";
    case WgError::InvalidPacket: return "invalid inner packet";
    case WgError::NoCurrentSession: return "no current session";
    case WgError::ConnectionExpired: return "connection expired";
    case WgError::UnexpectedPacket: return "unexpected handshake message";
    case WgError::InvalidCookie: return "invalid cookie reply";
    case WgError::DhFailure: return "key agreement failed";
  }
  return "unknown error";
}

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  if (since < since.zero()) secs = seconds(0);
  auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - secs).count());
  nanos &= ~std::uint32_t{0xffffff};
  std::uint64_t label = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Identity::Identity(const Key& priv, const PublicKey& peer, const Key& psk)
    : private_key(priv),
      public_key(x25519_public(priv)),
      peer_public(peer),
      preshared(psk),
      hash_to_peer(initial_hash(peer)),
      hash_to_us(initial_hash(public_key)) {
  static_shared_ok = x25519(static_shared, private_key, peer_public);
}

Result<Initiated, WgError> create_initiation(const Identity& id, std::uint32_t local_index, const Key& ephemeral,
                                             const Tai64n& timestamp, std::span<std::uint8_t, 148> out) {
  if (!id.static_shared_ok) return err(WgError::DhFailure);
  Initiated st;
  st.local_index = local_index;
  st.ephemeral = ephemeral;
  st.chaining = initial_chaining_key();
  st.hash = id.hash_to_peer;

  std::memset(out.data(), 0, out.size());
  store_le32(out.data(), static_cast<std::uint32_t>(MessageType::Initiation));
  store_le32(out.data() + kInitSender, local_index);

  PublicKey e_pub = x25519_public(ephemeral);
  std::memcpy(out.data() + kInitEphemeral, e_pub.data(), e_pub.size());
  kdf1(st.chaining, e_pub);
  mix_hash(st.hash, e_pub);

  Key dh, k;
  if (!x25519(dh, ephemeral, id.peer_public)) return err(WgError::DhFailure);
  kdf2(st.chaining, k, dh.span());
  aead_seal(k, 0, id.public_key, st.hash, out.data() + kInitStatic);
  mix_hash(st.hash, Bytes(out.data() + kInitStatic, 32 + kTagLen));

  kdf2(st.chaining, k, id.static_shared.span());
  aead_seal(k, 0, timestamp, st.hash, out.data() + kInitTimestamp);
  mix_hash(st.hash, Bytes(out.data() + kInitTimestamp, 12 + kTagLen));
  return st;
}

Result<Consumed, WgError> consume_initiation(const Identity& id, std::span<const std::uint8_t, 148> msg) {
  Consumed st;
  st.peer_index = load_le32(msg.data() + kInitSender);
  st.chaining = initial_chaining_key();
  st.hash = id.hash_to_us;
  st.peer_ephemeral = to_public(msg.subspan(kInitEphemeral, 32));
  kdf1(st.chaining, st.peer_ephemeral);
  mix_hash(st.hash, st.peer_ephemeral);

  Key dh, k;
  if (!x25519(dh, id.private_key, st.peer_ephemeral)) return err(WgError::DhFailure);
  kdf2(st.chaining, k, dh.span());
  PublicKey peer_static{};
  if (!aead_open(k, 0, msg.subspan(kInitStatic, 32 + kTagLen), st.hash, peer_static.data()))
    return err(WgError::InvalidAeadTag);
  // One peer per session: any other static key is a stranger.
  if (!equal_ct(peer_static, id.peer_public)) return err(WgError::WrongKey);
  if (!id.static_shared_ok) return err(WgError::DhFailure);
  mix_hash(st.hash, msg.subspan(kInitStatic, 32 + kTagLen));

  kdf2(st.chaining, k, id.static_shared.span());
  if (!aead_open(k, 0, msg.subspan(kInitTimestamp, 12 + kTagLen), st.hash, st.timestamp.data()))
    return err(WgError::InvalidAeadTag);
  mix_hash(st.hash, msg.subspan(kInitTimestamp, 12 + kTagLen));
  return st;
}

Result<SessionKeys, WgError> create_response(const Identity& id, Consumed& st, std::uint32_t local_index,
                                             const Key& ephemeral, std::span<std::uint8_t, 92> out) {
  std::memset(out.data(), 0, out.size());
  store_le32(out.data(), static_cast<std::uint32_t>(MessageType::Response));
  store_le32(out.data() + kRespSender, local_index);
  store_le32(out.data() + kRespReceiver, st.peer_index);

  PublicKey e_pub = x25519_public(ephemeral);
  std::memcpy(out.data() + kRespEphemeral, e_pub.data(), e_pub.size());
  kdf1(st.chaining, e_pub);
  mix_hash(st.hash, e_pub);

  Key dh;
  if (!x25519(dh, ephemeral, st.peer_ephemeral)) return err(WgError::DhFailure);
  kdf1(st.chaining, dh.span());
  if (!x25519(dh, ephemeral, id.peer_public)) return err(WgError::DhFailure);
  kdf1(st.chaining, dh.span());

  Key tau, k;
  kdf3(st.chaining, tau, k, id.preshared.span());
  mix_hash(st.hash, tau.span());
  aead_seal(k, 0, {}, st.hash, out.data() + kRespEmpty);
  mix_hash(st.hash, Bytes(out.data() + kRespEmpty, kTagLen));
  return split(st.chaining, false, local_index, st.peer_index);
}

Result<SessionKeys, WgError> consume_response(const Identity& id, const Initiated& init,
                                              std::span<const std::uint8_t, 92> msg) {
  if (load_le32(msg.data() + kRespReceiver) != init.local_index) return err(WgError::WrongIndex);
  Key ck = init.chaining;
  Hash h = init.hash;
  PublicKey e_peer = to_public(msg.subspan(kRespEphemeral, 32));
  kdf1(ck, e_peer);
  mix_hash(h, e_peer);

  Key dh;
  if (!x25519(dh, init.ephemeral, e_peer)) return err(WgError::DhFailure);
  kdf1(ck, dh.span());
  if (!x25519(dh, id.private_key, e_peer)) return err(WgError::DhFailure);
  kdf1(ck, dh.span());

  Key tau, k;
  kdf3(ck, tau, k, id.preshared.span());
  mix_hash(h, tau.span());
  std::uint8_t nothing[1];
  if (!aead_open(k, 0, msg.subspan(kRespEmpty, kTagLen), h, nothing)) return err(WgError::InvalidAeadTag);
  return split(ck, true, init.local_index, load_le32(msg.data() + kRespSender));
}

}  // namespace teskal::transport::wireguard
