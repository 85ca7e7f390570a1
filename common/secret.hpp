#pragma once
// Secret material (keys, tokens, account numbers, credentials) lives only in these types: the memory is
// zeroed when it is released or replaced, and every printed form is "<redacted>".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace teskal {

void secure_zero(void* p, std::size_t n) noexcept;

inline constexpr std::string_view kRedacted = "<redacted>";

// Zeroes a plain string's whole buffer (also what an earlier, longer content left behind) and empties it:
// for text that may hold a secret but must stay a std::string.
inline void wipe_string(std::string& s) noexcept {
  s.resize(s.capacity());  // within the capacity: no new buffer
  secure_zero(s.data(), s.size());
  s.clear();
}

// Owned secret bytes. Copies are explicit (clone) so that no copy of a key is made by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> src) : bytes_(src.begin(), src.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  // Zeroes and releases the contents.
  void wipe() noexcept {
    if (!bytes_.empty()) secure_zero(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Fixed-size secret, stored inline (keys, chaining keys, ephemerals).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { std::memset(b_, 0, N); }
  explicit SecretArray(std::span<const std::uint8_t, N> src) { std::memcpy(b_, src.data(), N); }
  SecretArray(const SecretArray& o) { std::memcpy(b_, o.b_, N); }
  SecretArray& operator=(const SecretArray& o) {
    if (this != &o) std::memcpy(b_, o.b_, N);
    return *this;
  }
  ~SecretArray() { secure_zero(b_, N); }
  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return b_; }
  const std::uint8_t* data() const noexcept { return b_; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(b_, N); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(b_, N); }
  void wipe() noexcept { secure_zero(b_, N); }

 private:
  std::uint8_t b_[N];
};

// Owned secret text (base64 keys, access tokens, account numbers).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : s_(s) {}
  explicit SecretString(const char* s) : s_(s) {}
  // Takes the text over and wipes what a short string leaves behind in the source.
  explicit SecretString(std::string&& s) noexcept : s_(std::move(s)) { wipe_moved_from(s); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { wipe_moved_from(o.s_); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      wipe_moved_from(o.s_);
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  SecretString clone() const { return SecretString(std::string_view(s_)); }
  // Deliberately named: every place that looks at the secret text is easy to find.
  std::string_view expose() const noexcept { return s_; }
  std::size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  void wipe() noexcept {
    if (!s_.empty()) secure_zero(s_.data(), s_.size());
    s_.clear();
    s_.shrink_to_fit();
  }
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  // A moved-from short string keeps its bytes in its inline buffer.
  static void wipe_moved_from(std::string& s) noexcept {
    s.resize(s.capacity());
    secure_zero(s.data(), s.size());
    s.clear();
  }
  std::string s_;
};

inline std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << kRedacted; }
inline std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << kRedacted; }
template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const SecretArray<N>&) {
  return os << kRedacted;
}

}  // namespace teskal

template <>
struct fmt::formatter<teskal::SecretBytes> : fmt::formatter<std::string_view> {
  auto format(const teskal::SecretBytes&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(teskal::kRedacted, ctx);
  }
};
template <>
struct fmt::formatter<teskal::SecretString> : fmt::formatter<std::string_view> {
  auto format(const teskal::SecretString&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(teskal::kRedacted, ctx);
  }
};
template <std::size_t N>
struct fmt::formatter<teskal::SecretArray<N>> : fmt::formatter<std::string_view> {
  auto format(const teskal::SecretArray<N>&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(teskal::kRedacted, ctx);
  }
};
