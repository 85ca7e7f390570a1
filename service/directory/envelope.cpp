#include "service/directory/envelope.hpp"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "service/directory/payload.hpp"

namespace teskal::service::directory {
namespace {

using Kind = EnvelopeError::Kind;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr json::FieldSpec kSignedFields[] = {
    {"key_id", true}, {"payload", true}, {"signature", true}, {"domain", true}};

}  // namespace

std::string EnvelopeError::display() const {
  switch (kind) {
    case Kind::DomainMismatch: return fmt::format("envelope domain does not match expected {}", kDirectoryDomain);
    case Kind::UnknownKey: return "unknown signing key id";
    case Kind::Malformed: return "malformed envelope: " + part;
    case Kind::BadSignature: return "bad signature";
    case Kind::PayloadJson: return "payload json: " + json_error.to_string();
    case Kind::TooLarge: return fmt::format("envelope exceeds {} bytes", kMaxPayloadText);
    case Kind::Expired: return fmt::format("document expired at {}, now {}", expires_at, now);
    case Kind::Rollback: return fmt::format("rollback: serial {} is not newer than {}", serial, last);
    case Kind::UnsupportedSchema: return fmt::format("unsupported schema version {}", schema);
  }
  return "envelope refused";
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  // libsodium's verifier is the strict one: it refuses S >= L and small-order R or keys, which OpenSSL's
  // accepts (a key of small order would otherwise verify forged signatures).
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

Result<SignedMessage, EnvelopeError> authenticate_envelope(const TrustStore& trust, const Signed& envelope) {
  // Cheapest checks first: nothing is decoded for an oversized envelope or an unknown key.
  if (envelope.domain != kDirectoryDomain) {
    auto e = EnvelopeError::of(Kind::DomainMismatch);
    e.received = envelope.domain;
    return err(std::move(e));
  }
  if (envelope.payload.size() > kMaxPayloadText || envelope.key_id.size() > kMaxKeyId)
    return err(EnvelopeError::of(Kind::TooLarge));
  std::vector<const TrustKey*> candidates;
  for (const auto& k : trust.keys())
    if (TrustStore::key_id(k) == envelope.key_id) candidates.push_back(&k);
  if (candidates.empty()) {
    auto e = EnvelopeError::of(Kind::UnknownKey);
    e.received = envelope.key_id;
    return err(std::move(e));
  }

  SignedMessage msg;
  auto size = base64_decoded_size(envelope.payload);
  if (!size) return err(EnvelopeError{.kind = Kind::Malformed, .part = "payload"});
  // The payload is decoded straight behind the domain prefix, so the signed message is never copied.
  msg.buf_.resize(SignedMessage::kDomainPart + *size);
  std::memcpy(msg.buf_.data(), kDirectoryDomain.data(), kDirectoryDomain.size());
  msg.buf_[kDirectoryDomain.size()] = 0;
  if (!base64_decode_into(envelope.payload, std::span(msg.buf_).subspan(SignedMessage::kDomainPart)))
    return err(EnvelopeError{.kind = Kind::Malformed, .part = "payload"});

  std::uint8_t sig[64];
  auto sig_size = base64_decoded_size(envelope.signature);
  if (!sig_size) return err(EnvelopeError{.kind = Kind::Malformed, .part = "signature"});
  if (*sig_size != 64) {
    // Still tell an undecodable signature from one of the wrong length.
    if (!base64_decode(envelope.signature)) return err(EnvelopeError{.kind = Kind::Malformed, .part = "signature"});
    return err(EnvelopeError{.kind = Kind::Malformed, .part = "signature length"});
  }
  if (!base64_decode_into(envelope.signature, sig))
    return err(EnvelopeError{.kind = Kind::Malformed, .part = "signature"});

  for (const auto* k : candidates)
    if (ed25519_verify(k->bytes(), std::span<const std::uint8_t, 64>(sig), msg.bytes())) return msg;
  return err(EnvelopeError::of(Kind::BadSignature));
}

Result<core::Directory, EnvelopeError> verify_envelope(const TrustStore& trust, const Signed& envelope,
                                                       std::uint64_t now, std::uint64_t min_serial) {
  auto msg = authenticate_envelope(trust, envelope);
  if (!msg) return err(std::move(msg).error());
  auto dir = read_directory(msg->payload());
  if (!dir) return err(EnvelopeError{.kind = Kind::PayloadJson, .json_error = std::move(dir).error()});
  if (dir->schema_version != 1) return err(EnvelopeError{.kind = Kind::UnsupportedSchema, .schema = dir->schema_version});
  if (!(now < dir->expires_at))
    return err(EnvelopeError{.kind = Kind::Expired, .expires_at = dir->expires_at, .now = now});
  if (!(dir->serial > min_serial))
    return err(EnvelopeError{.kind = Kind::Rollback, .serial = dir->serial, .last = min_serial});
  return std::move(dir).value();
}

Result<Signed, json::Error> read_signed(json::Value v) {
  auto rec = json::Record::open(v, "struct Signed", kSignedFields);
  if (!rec) return err(std::move(rec).error());
  Signed s;
  std::string* out[] = {&s.key_id, &s.payload, &s.signature, &s.domain};
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = json::read_string(*rec->get(i));
    if (!t) return err(std::move(t).error());
    *out[i] = std::string(*t);
  }
  return s;
}

Result<Signed, json::Error> read_signed(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(std::move(doc).error());
  return read_signed(doc->root());
}

std::string write_signed(const Signed& envelope) {
  json::Writer w;
  w.begin_object()
      .member("key_id", envelope.key_id)
      .member("payload", envelope.payload)
      .member("signature", envelope.signature)
      .member("domain", envelope.domain)
      .end_object();
  return std::move(w).str();
}

}  // namespace teskal::service::directory
