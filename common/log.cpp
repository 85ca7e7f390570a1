#include "common/log.hpp"

#include <atomic>

namespace teskal::log {
namespace {
std::atomic<std::shared_ptr<Sink>>& global_sink() {
  static std::atomic<std::shared_ptr<Sink>> sink;
  return sink;
}
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) { return global_sink().exchange(std::move(sink)); }

bool enabled(Level level, std::string_view target) {
  auto s = global_sink().load();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto s = global_sink().load();
  if (!s || !s->enabled(level, target)) return;
  s->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

std::string escape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

const std::string* Record::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

void MemorySink::write(const Event& e) {
  Record r{e.level, std::string(e.target), std::string(e.message), {}};
  for (const auto& f : e.fields) {
    r.fields.emplace_back(f.name, f.value);
    r.quoted.push_back(f.quoted);
  }
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<Record> MemorySink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> MemorySink::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_)
    if (r.message == message) out.push_back(r);
  return out;
}

std::string MemorySink::dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : records_) {
    out += r.target + " " + r.message;
    for (const auto& [k, v] : r.fields) out += " " + k + "=" + v;
    out += "\n";
  }
  return out;
}

void MemorySink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace teskal::log
