#include "transport/wireguard/cookie.hpp"

#include <cstring>

#include "common/encoding.hpp"
#include "transport/wireguard/messages.hpp"

namespace teskal::transport::wireguard {
namespace {

Key label_key(std::string_view label, const PublicKey& pub) {
  Hash h = blake2s({as_bytes(label), pub});
  Key k(std::span<const std::uint8_t, 32>(h.data(), 32));
  std::memset(h.data(), 0, h.size());
  return k;
}

}  // namespace

RateLimiter::RateLimiter(const PublicKey& own_public, std::uint64_t limit, RandomFn random)
    : mac1_key_(label_key("mac1----", own_public)),
      cookie_key_(label_key("cookie--", own_public)),
      limit_(limit),
      random_(std::move(random)) {}

Mac RateLimiter::cookie_for(std::span<const std::uint8_t> source, Instant now) {
  if (!secret_born_ || now - *secret_born_ >= kCookieRefreshTime) {
    random_(secret_.span());
    secret_born_ = now;
  }
  return blake2s_mac(secret_.span(), {source});
}

RateLimiter::Verdict RateLimiter::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                                         Instant now) {
  const std::size_t m1 = mac1_offset(message.size());
  const std::size_t m2 = mac2_offset(message.size());
  Mac mac1 = blake2s_mac(mac1_key_.span(), {message.first(m1)});
  if (!equal_ct(mac1, message.subspan(m1, kMacLen))) return Verdict::Drop;

  if (now - window_start_ >= std::chrono::seconds(1) || now < window_start_) {
    window_start_ = now;
    count_ = 0;
  }
  if (++count_ <= limit_) return Verdict::Accept;

  Mac cookie = cookie_for(source, now);
  Mac mac2 = blake2s_mac(cookie, {message.first(m2)});
  secure_zero(cookie.data(), cookie.size());
  return equal_ct(mac2, message.subspan(m2, kMacLen)) ? Verdict::Accept : Verdict::SendCookie;
}

std::span<std::uint8_t> RateLimiter::cookie_reply(std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> source, Instant now,
                                                  std::span<std::uint8_t, 64> out) {
  Mac cookie = cookie_for(source, now);
  std::memset(out.data(), 0, out.size());
  store_le32(out.data(), static_cast<std::uint32_t>(MessageType::CookieReply));
  // The sender index of both handshake messages sits right after the type.
  std::memcpy(out.data() + kCookieReceiver, message.data() + 4, 4);
  random_(out.subspan(kCookieNonce, kXNonceLen));
  xaead_seal(cookie_key_, std::span<const std::uint8_t, kXNonceLen>(out.data() + kCookieNonce, kXNonceLen), cookie,
             message.subspan(mac1_offset(message.size()), kMacLen), out.data() + kCookieSealed);
  secure_zero(cookie.data(), cookie.size());
  return out;
}

MacStamper::MacStamper(const PublicKey& peer_public)
    : mac1_key_(label_key("mac1----", peer_public)), cookie_key_(label_key("cookie--", peer_public)) {}

void MacStamper::stamp(std::span<std::uint8_t> message, Instant now) {
  const std::size_t m1 = mac1_offset(message.size());
  const std::size_t m2 = mac2_offset(message.size());
  Mac mac1 = blake2s_mac(mac1_key_.span(), {message.first(m1)});
  std::memcpy(message.data() + m1, mac1.data(), kMacLen);
  last_mac1_ = mac1;
  if (cookie_born_ && now - *cookie_born_ < kCookieRefreshTime) {
    Mac mac2 = blake2s_mac(cookie_.span(), {message.first(m2)});
    std::memcpy(message.data() + m2, mac2.data(), kMacLen);
  } else {
    std::memset(message.data() + m2, 0, kMacLen);
  }
}

bool MacStamper::consume_cookie_reply(std::span<const std::uint8_t, 64> reply, Instant now) {
  if (!last_mac1_) return false;
  SecretArray<kMacLen> cookie;
  if (!xaead_open(cookie_key_, std::span<const std::uint8_t, kXNonceLen>(reply.data() + kCookieNonce, kXNonceLen),
                  reply.subspan(kCookieSealed, kMacLen + kTagLen), *last_mac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookie_born_ = now;
  last_mac1_.reset();  // one cookie per message sent
  return true;
}

}  // namespace teskal::transport::wireguard
