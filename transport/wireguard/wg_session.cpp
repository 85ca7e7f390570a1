#include "transport/wireguard/wg_session.hpp"

#include <algorithm>
#include <cstring>

namespace teskal::transport::wireguard {

struct Session::Keypair {
  std::uint32_t local_index;
  std::uint32_t remote_index;
  PacketCipher sender;
  PacketCipher receiver;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  Instant created;
  bool initiator;

  Keypair(const SessionKeys& k, Instant now, bool init)
      : local_index(k.local_index),
        remote_index(k.remote_index),
        sender(k.send, true),
        receiver(k.recv, false),
        created(now),
        initiator(init) {}
};

std::uint32_t IndexAllocator::next() {
  std::uint8_t b[4];
  random_(b);
  return load_le32(b);
}

Session::Session(SessionConfig config, IndexAllocator indices, RateLimiter limiter, Instant now)
    : config_(std::move(config)),
      id_(config_.private_key, config_.peer_public, config_.preshared_key.value_or(Key{})),
      indices_(std::move(indices)),
      limiter_(std::move(limiter)),
      stamper_(config_.peer_public),
      created_(now) {}

Session::~Session() = default;

std::uint32_t Session::fresh_index() {
  for (;;) {
    std::uint32_t i = indices_.next();
    bool taken = (current_ && current_->local_index == i) || (previous_ && previous_->local_index == i) ||
                 (next_ && next_->local_index == i) || (pending_ && pending_->local_index == i);
    if (!taken) return i;
  }
}

Session::Keypair* Session::find(std::uint32_t local_index) {
  for (auto* kp : {current_.get(), previous_.get(), next_.get()})
    if (kp && kp->local_index == local_index) return kp;
  return nullptr;
}

bool Session::usable(const Keypair* kp, Instant now) const {
  return kp && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

void Session::handshake_complete() {
  retransmitting_ = false;
  handshake_wanted_ = false;
  expired_ = false;
}

void Session::drop_keys() {
  current_.reset();
  previous_.reset();
  next_.reset();
  pending_.reset();
}

void Session::sent_authenticated(Instant now, bool data) {
  last_sent_ = now;
  receive_unanswered_since_.reset();
  if (data && !data_unanswered_since_) data_unanswered_since_ = now;
}

void Session::received_authenticated(Instant now, bool data) {
  last_received_ = now;
  data_unanswered_since_.reset();
  if (data && !receive_unanswered_since_) receive_unanswered_since_ = now;
}

Action Session::begin_handshake(Instant now, std::span<std::uint8_t> out, bool forced) {
  if (out.size() < kInitiationSize) return Action::fail(WgError::BufferTooSmall);
  // Unforced, at most one handshake message (initiation or response) per rekey timeout.
  if (!forced && last_handshake_sent_ && now - *last_handshake_sent_ < kRekeyTimeout) return Action::none();
  Key ephemeral;
  config_.random(ephemeral.span());
  auto wall = config_.wall_clock ? config_.wall_clock() : std::chrono::system_clock::now();
  auto msg = out.first<kInitiationSize>();
  auto r = create_initiation(id_, fresh_index(), ephemeral, tai64n(wall), msg);
  if (!r) return Action::fail(r.error());
  pending_ = std::move(r).value();
  pending_->sent = now;
  stamper_.stamp(msg, now);
  if (!retransmitting_) {
    retransmitting_ = true;
    attempts_began_ = now;
  }
  last_attempt_ = now;
  last_handshake_sent_ = now;
  std::uint8_t j[2];
  config_.random(j);
  jitter_ = std::chrono::milliseconds((j[0] | j[1] << 8) % 334);
  handshake_wanted_ = false;
  expired_ = false;
  sent_authenticated(now, false);
  return Action::network(msg);
}

Action Session::force_handshake(Instant now, std::span<std::uint8_t> out) { return begin_handshake(now, out, true); }

Action Session::seal(Keypair& kp, std::span<const std::uint8_t> packet, Instant now, std::span<std::uint8_t> out) {
  const std::size_t size = data_message_size(packet.size());
  if (out.size() < size) return Action::fail(WgError::BufferTooSmall);
  const std::uint64_t counter = kp.send_counter++;
  std::uint8_t* p = out.data();
  store_le32(p, static_cast<std::uint32_t>(MessageType::Data));
  store_le32(p + kDataReceiver, kp.remote_index);
  store_le64(p + kDataCounter, counter);
  kp.sender.seal(counter, packet.data(), packet.size(), size - kDataOverhead - packet.size(), p + kDataHeaderSize);
  sent_authenticated(now, !packet.empty());
  // Only the initiator of a session renews it on age, so both sides do not start handshakes at once.
  if (kp.initiator && (now - kp.created >= kRekeyAfterTime || kp.send_counter >= kRekeyAfterMessages))
    handshake_wanted_ = true;
  return Action::network(out.first(size));
}

Action Session::encapsulate(std::span<const std::uint8_t> packet, Instant now, std::span<std::uint8_t> out) {
  if (usable(current_.get(), now)) return seal(*current_, packet, now, out);
  // No key to send with: the packet is dropped and a handshake started, unless one is under way.
  handshake_wanted_ = true;
  return begin_handshake(now, out, false);
}

Action Session::decapsulate(Packet p, std::span<const std::uint8_t> source, Instant now,
                            std::span<std::uint8_t> out) {
  switch (p.type) {
    case MessageType::Initiation: return on_initiation(p, source, now, out);
    case MessageType::Response: return on_response(p, source, now, out);
    case MessageType::CookieReply: return on_cookie(p, now);
    case MessageType::Data: return on_data(p, now);
  }
  return Action::fail(WgError::InvalidPacket);
}

Action Session::on_initiation(Packet p, std::span<const std::uint8_t> source, Instant now,
                              std::span<std::uint8_t> out) {
  if (p.bytes.size() != kInitiationSize) return Action::fail(WgError::InvalidPacket);
  if (out.size() < kResponseSize) return Action::fail(WgError::BufferTooSmall);
  switch (limiter_.verify(p.bytes, source, now)) {
    case RateLimiter::Verdict::Drop: return Action::fail(WgError::InvalidMac);
    case RateLimiter::Verdict::SendCookie:
      return Action::network(limiter_.cookie_reply(p.bytes, source, now, out.first<kCookieReplySize>()));
    case RateLimiter::Verdict::Accept: break;
  }
  auto consumed = consume_initiation(id_, p.bytes.first<kInitiationSize>());
  if (!consumed) return Action::fail(consumed.error());
  // Timestamps are big-endian, so byte order is time order; an old initiation replayed is refused.
  if (last_timestamp_ && std::memcmp(consumed->timestamp.data(), last_timestamp_->data(), 12) <= 0)
    return Action::fail(WgError::ReplayedTimestamp);
  Key ephemeral;
  config_.random(ephemeral.span());
  auto msg = out.first<kResponseSize>();
  auto keys = create_response(id_, *consumed, fresh_index(), ephemeral, msg);
  if (!keys) return Action::fail(keys.error());
  last_timestamp_ = consumed->timestamp;
  stamper_.stamp(msg, now);
  // Usable for sending only once the initiator has shown it holds the keys too (its first data message).
  next_ = std::make_unique<Keypair>(*keys, now, false);
  previous_.reset();
  last_handshake_sent_ = now;
  received_authenticated(now, false);
  sent_authenticated(now, false);
  return Action::network(msg);
}

Action Session::on_response(Packet p, std::span<const std::uint8_t> source, Instant now,
                            std::span<std::uint8_t> out) {
  if (p.bytes.size() != kResponseSize) return Action::fail(WgError::InvalidPacket);
  if (out.size() < kCookieReplySize) return Action::fail(WgError::BufferTooSmall);
  switch (limiter_.verify(p.bytes, source, now)) {
    case RateLimiter::Verdict::Drop: return Action::fail(WgError::InvalidMac);
    case RateLimiter::Verdict::SendCookie:
      return Action::network(limiter_.cookie_reply(p.bytes, source, now, out.first<kCookieReplySize>()));
    case RateLimiter::Verdict::Accept: break;
  }
  if (!pending_) return Action::fail(WgError::UnexpectedPacket);
  auto keys = consume_response(id_, *pending_, p.bytes.first<kResponseSize>());
  if (!keys) return Action::fail(keys.error());
  rtt_ms_ = static_cast<std::uint32_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - pending_->sent).count()));
  auto kp = std::make_unique<Keypair>(*keys, now, true);
  if (next_) {
    previous_ = std::move(next_);
    current_.reset();
  } else {
    previous_ = std::move(current_);
  }
  current_ = std::move(kp);
  pending_.reset();
  handshake_complete();
  received_authenticated(now, false);
  // The responder may not send until it has heard from us on the new keys.
  return seal(*current_, {}, now, out);
}

Action Session::on_cookie(Packet p, Instant now) {
  if (p.bytes.size() != kCookieReplySize) return Action::fail(WgError::InvalidPacket);
  const std::uint32_t receiver = load_le32(p.bytes.data() + kCookieReceiver);
  const bool ours = (pending_ && pending_->local_index == receiver) || (next_ && next_->local_index == receiver);
  if (!ours) return Action::fail(WgError::WrongIndex);
  if (!stamper_.consume_cookie_reply(p.bytes.first<kCookieReplySize>(), now))
    return Action::fail(WgError::InvalidCookie);
  return Action::none();
}

Action Session::on_data(Packet p, Instant now) {
  std::uint8_t* b = p.bytes.data();
  const std::size_t size = p.bytes.size();
  if (size < kDataMinSize) return Action::fail(WgError::InvalidPacket);
  Keypair* kp = find(load_le32(b + kDataReceiver));
  if (!kp) return Action::fail(WgError::WrongIndex);
  if (now - kp->created >= kRejectAfterTime) return Action::fail(WgError::NoCurrentSession);
  const std::uint64_t counter = load_le64(b + kDataCounter);
  if (!kp->replay.check(counter)) return Action::fail(WgError::DuplicateCounter);
  if (!kp->receiver.open(counter, b + kDataHeaderSize, size - kDataHeaderSize, b + kDataHeaderSize))
    return Action::fail(WgError::InvalidAeadTag);
  if (!kp->replay.update(counter)) return Action::fail(WgError::DuplicateCounter);
  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    handshake_complete();
  }
  const std::size_t len = size - kDataOverhead;
  received_authenticated(now, len > 0);
  if (kp == current_.get() && kp->initiator &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    handshake_wanted_ = true;
  if (len == 0) return Action::none();  // keep-alive

  // The padding is cut off by the IP header's own length.
  const std::uint8_t* ip = b + kDataHeaderSize;
  std::size_t ip_len = 0;
  const unsigned version = ip[0] >> 4;
  if (version == 4 && len >= 20) {
    ip_len = std::size_t{ip[2]} << 8 | ip[3];
    if (ip_len < 20) return Action::fail(WgError::InvalidPacket);
  } else if (version == 6 && len >= 40) {
    ip_len = 40 + (std::size_t{ip[4]} << 8 | ip[5]);
  } else {
    return Action::fail(WgError::InvalidPacket);
  }
  if (ip_len > len) return Action::fail(WgError::InvalidPacket);
  return Action::tunnel(p.bytes.subspan(kDataHeaderSize, ip_len));
}

Action Session::update_timers(Instant now, std::span<std::uint8_t> out) {
  if (out.size() < kMaxControlSize) return Action::fail(WgError::BufferTooSmall);
  for (auto* slot : {&current_, &previous_, &next_})
    if (*slot && now - (*slot)->created >= kRejectAfterTime) slot->reset();

  if (retransmitting_) {
    if (now - attempts_began_ >= kRekeyAttemptTime) {
      retransmitting_ = false;
      handshake_wanted_ = false;
      data_unanswered_since_.reset();
      receive_unanswered_since_.reset();
      drop_keys();
      expired_ = true;
      return Action::fail(WgError::ConnectionExpired);
    }
    if (now - last_attempt_ >= kRekeyTimeout + jitter_) return begin_handshake(now, out, true);
  }
  // After giving up, only a new packet to send or a forced handshake starts again.
  if (expired_) return Action::none();

  if (handshake_wanted_ && !retransmitting_) return begin_handshake(now, out, false);
  if (data_unanswered_since_ && now - *data_unanswered_since_ >= kKeepaliveTimeout + kRekeyTimeout) {
    data_unanswered_since_.reset();
    if (!retransmitting_) return begin_handshake(now, out, false);
  }

  bool keepalive = receive_unanswered_since_ && now - *receive_unanswered_since_ >= kKeepaliveTimeout;
  if (config_.persistent_keepalive) {
    Instant last = std::max({created_, last_sent_.value_or(created_), last_received_.value_or(created_)});
    if (now - last >= std::chrono::seconds(config_.persistent_keepalive)) keepalive = true;
  }
  if (keepalive) {
    if (usable(current_.get(), now)) return seal(*current_, {}, now, out);
    if (!retransmitting_) return begin_handshake(now, out, false);
  }
  return Action::none();
}

}  // namespace teskal::transport::wireguard
