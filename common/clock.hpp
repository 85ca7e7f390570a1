#pragma once
// Wall-clock time as whole UNIX seconds, behind one injectable clock so tests control time.

#include <atomic>
#include <cstdint>
#include <memory>

namespace teskal {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole UNIX seconds; 0 when the system clock is before 1970.
  virtual std::uint64_t now_unix() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_unix() const override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start = 1'700'000'000) : now_(start) {}
  std::uint64_t now_unix() const override { return now_.load(); }
  void set(std::uint64_t t) { now_.store(t); }
  void advance(std::uint64_t secs) { now_.fetch_add(secs); }

 private:
  std::atomic<std::uint64_t> now_;
};

// The process-wide system clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace teskal
