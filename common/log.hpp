#pragma once
// Structured logging: level, target (module path such as "teskal_service::driver"), a short lower-case
// message and named fields. The program's host installs the sink that filters and formats; without one,
// events are dropped. Secret types print as "<redacted>", so passing one as a field cannot leak it.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace teskal::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;
  // A text value (written in double quotes) rather than a displayed one (written as it is).
  bool quoted = false;

  static Field text(std::string_view n, std::string_view v) {
    Field f(n, v);
    f.quoted = true;
    return f;
  }

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral I>
  Field(std::string_view n, I v) : name(n), value(fmt::format("{}", v)) {}
  // Anything fmt can print (addresses, secrets as "<redacted>", enumerations with a formatter).
  template <class T>
    requires(!std::convertible_to<T, std::string_view> && !std::integral<T> && fmt::is_formattable<T>::value)
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& e) = 0;
};

// Installs the process-wide sink (nullptr removes it). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

// Escapes control characters, backslash and quotes so that a field value cannot forge a log line.
std::string escape_value(std::string_view v);

// A recorded event, owned.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<bool> quoted;  // per field

  // The value of a field, or nothing.
  const std::string* field(std::string_view name) const;
};

// Keeps every event in memory (tests).
class MemorySink final : public Sink {
 public:
  explicit MemorySink(Level min = Level::Trace) : min_(min) {}
  bool enabled(Level level, std::string_view) const override { return level >= min_; }
  void write(const Event& e) override;
  std::vector<Record> records() const;
  // Records whose message equals `message`.
  std::vector<Record> find(std::string_view message) const;
  // Every target, message, field name and value concatenated: for "this never appears" checks.
  std::string dump() const;
  void clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a sink for the life of the guard and restores the previous one afterwards.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> s) : prev_(set_sink(std::move(s))) {}
  ~ScopedSink() { set_sink(std::move(prev_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> prev_;
};

}  // namespace teskal::log
