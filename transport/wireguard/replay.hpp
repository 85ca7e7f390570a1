#pragma once
// Sliding window over received transport-data counters: each counter is accepted once, and counters too far
// behind the greatest one seen are refused. A bitmap of 64-bit blocks used as a ring; the window is one block
// short of the bitmap so that moving forward only ever clears whole blocks.

#include <array>
#include <cstdint>

namespace teskal::transport::wireguard {

inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

class ReplayWindow {
 public:
  static constexpr unsigned kBlocks = 32;
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;

  // Whether `counter` would be accepted now (checked before decryption, which is the costly part).
  bool check(std::uint64_t counter) const noexcept {
    if (counter >= kRejectAfterMessages) return false;
    std::uint64_t c = counter + 1;  // 0 stands for "nothing received yet"
    if (c + kWindow < top_) return false;
    if (c > top_) return true;
    return (bits_[(c >> 6) % kBlocks] & bit(c)) == 0;
  }

  // Records `counter` once its packet authenticated; false when it was seen before or is out of the window.
  bool update(std::uint64_t counter) noexcept {
    if (!check(counter)) return false;
    std::uint64_t c = counter + 1;
    std::uint64_t index = c >> 6;
    if (c > top_) {
      std::uint64_t current = top_ >> 6;
      std::uint64_t steps = index - current < kBlocks ? index - current : kBlocks;
      for (std::uint64_t i = 1; i <= steps; ++i) bits_[(current + i) % kBlocks] = 0;
      top_ = c;
    }
    bits_[index % kBlocks] |= bit(c);
    return true;
  }

 private:
  static constexpr std::uint64_t bit(std::uint64_t c) { return std::uint64_t{1} << (c & 63); }
  std::uint64_t top_ = 0;
  std::array<std::uint64_t, kBlocks> bits_{};
};

}  // namespace teskal::transport::wireguard
