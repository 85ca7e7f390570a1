#include "platform/authenticode/codesign.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "common/encoding.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/base/platform.hpp"

namespace teskal::platform::codesign {
namespace {

constexpr std::string_view kDomain = "teskal-codesign/v1";
constexpr std::size_t kMaxSmallFile = 1 << 20;

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::array<std::uint8_t, 32 + kDomain.size() + 1> signed_message(const std::array<std::uint8_t, 32>& digest) {
  std::array<std::uint8_t, 32 + kDomain.size() + 1> m{};
  std::memcpy(m.data(), kDomain.data(), kDomain.size());
  m[kDomain.size()] = 0;
  std::memcpy(m.data() + kDomain.size() + 1, digest.data(), 32);
  return m;
}

template <std::size_t N>
bool decode_exact(std::string_view b64, std::array<std::uint8_t, N>& out) {
  auto n = base64_decode_into(b64, out);
  return n && *n == N;
}

std::filesystem::path trust_file() { return facility_dir("authenticode") / "trusted_publishers.json"; }

Result<json::Document, Error> parse_json(std::string_view text, std::string_view what) {
  auto doc = json::parse(text);
  if (!doc) return err(Error(std::string(what) + " is malformed: " + doc.error().to_string()));
  return std::move(*doc);
}

Result<std::string, Error> read_string_member(json::Value obj, std::string_view key, std::string_view what) {
  auto v = obj.is_object() ? obj.find(key) : std::nullopt;
  if (!v || !v->is_string()) return err(Error(std::string(what) + " has no " + std::string(key)));
  return std::string(v->as_string());
}

}  // namespace

Result<Name, Error> parse_subject(std::string_view shown) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (char c : shown) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ',' || c == ';')) {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) return err(Error("unterminated quote in subject"));
  parts.push_back(std::move(cur));
  Name name;
  for (const auto& p : parts) {
    auto part = trim(p);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0) return err(Error("subject element without a name: " + std::string(part)));
    auto attr = trim(part.substr(0, eq));
    auto value = trim(part.substr(eq + 1));
    std::string v;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        v.push_back(value[i]);
        if (value[i] == '"' && i + 1 < value.size() && value[i + 1] == '"') ++i;
      }
    } else {
      v = value;
    }
    name.emplace_back(std::string(attr), std::move(v));
  }
  if (name.empty()) return err(Error("empty subject"));
  std::reverse(name.begin(), name.end());
  return name;
}

std::string render_name(const Name& name, bool reverse) {
  std::string out;
  auto emit = [&](const Rdn& r) {
    if (!out.empty()) out += ", ";
    out += r.first;
    out += '=';
    const auto& v = r.second;
    bool quote = v.empty() || v.front() == ' ' || v.back() == ' ' || v.find_first_of(",+=\"\n<>#;") != std::string::npos;
    if (!quote) {
      out += v;
      return;
    }
    out += '"';
    for (char c : v) {
      out += c;
      if (c == '"') out += '"';
    }
    out += '"';
  };
  if (reverse) {
    for (auto it = name.rbegin(); it != name.rend(); ++it) emit(*it);
  } else {
    for (const auto& r : name) emit(r);
  }
  return out;
}

Result<PublisherKey, Error> generate_key(std::string_view subject, const std::filesystem::path& path) {
  init_sodium();
  auto name = parse_subject(subject);
  if (!name) return err(name.error());
  PublisherKey key;
  key.subject = *name;
  randombytes_buf(key.seed.data(), 32);
  SecretArray<64> sk;
  crypto_sign_seed_keypair(key.public_key.data(), sk.data(), key.seed.data());
  json::Writer w;
  w.begin_object().key("subject").value(render_name(key.subject, true)).key("seed").value(base64_encode(key.seed.span()));
  w.end_object();
  std::string text = std::move(w).str();
  auto r = fs::write_atomic(path, text, 0600);
  sodium_memzero(text.data(), text.size());
  if (!r) return err(r.error());
  return key;
}

Result<PublisherKey, Error> load_key(const std::filesystem::path& path) {
  init_sodium();
  auto text = fs::read_file(path, kMaxSmallFile);
  if (!text) return err(text.error().error);
  auto doc = parse_json(*text, "the key file");
  sodium_memzero(text->data(), text->size());
  if (!doc) return err(doc.error());
  auto subject = read_string_member(doc->root(), "subject", "the key file");
  auto seed = read_string_member(doc->root(), "seed", "the key file");
  if (!subject) return err(subject.error());
  if (!seed) return err(seed.error());
  auto name = parse_subject(*subject);
  if (!name) return err(name.error());
  PublisherKey key;
  key.subject = *name;
  auto n = base64_decode_into(*seed, key.seed.span());
  sodium_memzero(seed->data(), seed->size());
  if (!n || *n != 32) return err(Error("the key file's seed is not 32 bytes of base64"));
  SecretArray<64> sk;
  crypto_sign_seed_keypair(key.public_key.data(), sk.data(), key.seed.data());
  return key;
}

std::filesystem::path signature_path(const std::filesystem::path& file) {
  auto p = file;
  p += ".sig";
  return p;
}

// OpenSSL's SHA-256 uses the processor's SHA instructions, several times faster than the portable one: the
// digest of a whole program is on the road of every pipe connection the service admits.
Result<std::array<std::uint8_t, 32>, Error> fd_digest(int fd, const std::filesystem::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return err(Error("SHA-256 unavailable"));
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(Error("cannot read " + file.string()));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return err(Error("SHA-256 failed"));
  }
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return err(Error("SHA-256 failed"));
  return out;
}

Result<std::array<std::uint8_t, 32>, Error> file_digest(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(Error("cannot open " + file.string()));
  auto d = fd_digest(fd, file);
  ::close(fd);
  return d;
}

Result<void, Error> sign_file(const PublisherKey& key, const std::filesystem::path& file) {
  init_sodium();
  auto digest = file_digest(file);
  if (!digest) return err(digest.error());
  SecretArray<64> sk;
  PublicKey pk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed.data());
  auto msg = signed_message(*digest);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  json::Writer w;
  w.begin_object()
      .key("public_key")
      .value(base64_encode(pk))
      .key("sha256")
      .value(hex_encode(*digest))
      .key("signature")
      .value(base64_encode(sig))
      .end_object();
  return fs::write_atomic(signature_path(file), w.str(), 0644);
}

Result<Signature, Error> parse_signature(std::string_view text) {
  auto doc = parse_json(text, "the signature");
  if (!doc) return err(doc.error());
  auto pk = read_string_member(doc->root(), "public_key", "the signature");
  auto digest = read_string_member(doc->root(), "sha256", "the signature");
  auto sig = read_string_member(doc->root(), "signature", "the signature");
  if (!pk) return err(pk.error());
  if (!digest) return err(digest.error());
  if (!sig) return err(sig.error());
  Signature s;
  auto d = hex_decode(*digest);
  if (!decode_exact(*pk, s.public_key) || !decode_exact(*sig, s.signature) || !d || d->size() != 32) {
    return err(Error("the signature's fields have the wrong form"));
  }
  std::copy(d->begin(), d->end(), s.digest.begin());
  return s;
}

bool verify(const Signature& sig) {
  init_sodium();
  auto msg = signed_message(sig.digest);
  return crypto_sign_verify_detached(sig.signature.data(), msg.data(), msg.size(), sig.public_key.data()) == 0;
}

Result<void, Error> trust_publisher(const TrustedPublisher& publisher) {
  if (::geteuid() != 0) return err(Error("only root may change the trusted publishers"));
  auto dir = facility_dir("authenticode");
  auto lock = fs::FileLock::acquire(dir / "trusted_publishers.lock");
  if (!lock) return err(lock.error());
  auto current = trusted_publishers();
  if (!current) return err(current.error());
  std::erase_if(*current, [&](const TrustedPublisher& t) { return t.public_key == publisher.public_key; });
  current->push_back(publisher);
  json::Writer w;
  w.begin_object().key("publishers").begin_array();
  for (const auto& t : *current) {
    w.begin_object()
        .key("subject")
        .value(render_name(t.subject, true))
        .key("public_key")
        .value(base64_encode(t.public_key))
        .end_object();
  }
  w.end_array().end_object();
  return fs::write_atomic(trust_file(), w.str(), 0600);
}

Result<std::vector<TrustedPublisher>, Error> trusted_publishers() {
  auto path = trust_file();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<TrustedPublisher>{};
    return err(Error("cannot read the trusted publishers"));
  }
  // Whoever could write this list could make any key a trusted publisher.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return err(Error("the trusted publishers are not root's alone"));
  }
  auto text = fs::read_file(path, kMaxSmallFile);
  if (!text) return err(text.error().error);
  auto doc = parse_json(*text, "the trusted publishers");
  if (!doc) return err(doc.error());
  auto list = doc->root().is_object() ? doc->root().find("publishers") : std::nullopt;
  if (!list || !list->is_array()) return err(Error("the trusted publishers have no list"));
  std::vector<TrustedPublisher> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = list->at(i);
    auto subject = read_string_member(item, "subject", "a trusted publisher");
    auto pk = read_string_member(item, "public_key", "a trusted publisher");
    if (!subject) return err(subject.error());
    if (!pk) return err(pk.error());
    TrustedPublisher t;
    auto name = parse_subject(*subject);
    if (!name) return err(name.error());
    t.subject = std::move(*name);
    if (!decode_exact(*pk, t.public_key)) return err(Error("a trusted publisher's key is not 32 bytes of base64"));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace teskal::platform::codesign
