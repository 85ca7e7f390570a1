#include "platform/wfp/filter_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/fs.hpp"
#include "platform/base/platform.hpp"

namespace teskal::platform::wfp_store {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxStateBytes = 64u << 20;
constexpr UINT32 kDefaultTxnWaitMs = 5000;
constexpr DWORD ERROR_WRITE_FAULT = 29;

std::filesystem::path engine_dir() { return facility_dir("wfp"); }
std::filesystem::path state_path() { return engine_dir() / "state.json"; }
std::filesystem::path lock_path() { return engine_dir() / "engine.lock"; }
std::filesystem::path sessions_dir() {
  auto d = engine_dir() / "sessions";
  std::error_code ec;
  if (std::filesystem::create_directory(d, ec)) ::chmod(d.c_str(), 0700);
  return d;
}
// `hidden`: the name a marker has while it is being created.
std::string marker_name(UINT64 id, bool hidden = false) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%016llx.lock", hidden ? "." : "", static_cast<unsigned long long>(id));
  return buf;
}

// Alive while its marker exists and is locked; a marker that cannot be probed counts as alive, so doubt keeps
// filters in force rather than dropping them.
bool session_alive(UINT64 id) {
  int fd = ::open((sessions_dir() / marker_name(id)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  // Probes share the lock, so two probes of an ended session never mistake each other for its owner.
  bool alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return alive;
}

// Drops the objects of ended sessions. Returns whether anything was dropped.
bool purge_ended(State& s) {
  std::map<UINT64, bool> alive;
  auto ended = [&](UINT64 owner) {
    if (owner == 0) return false;
    auto it = alive.find(owner);
    if (it == alive.end()) it = alive.emplace(owner, session_alive(owner)).first;
    return !it->second;
  };
  auto before = s.filters.size() + s.sublayers.size() + s.providers.size();
  std::erase_if(s.filters, [&](const Filter& f) { return ended(f.owner); });
  std::erase_if(s.sublayers, [&](const SubLayer& f) { return ended(f.owner); });
  std::erase_if(s.providers, [&](const Provider& f) { return ended(f.owner); });
  return before != s.filters.size() + s.sublayers.size() + s.providers.size();
}

// Markers left by sessions whose process died.
void remove_stale_markers() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sessions_dir(), ec)) {
    auto name = e.path().filename().string();
    // Named markers, and those of sessions that died while being created.
    if (!name.ends_with(".lock") || !(name.size() == 21 || (name.size() == 22 && name[0] == '.'))) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(e.path().c_str());
    ::close(fd);
  }
}

// A stored number as the field it goes into: a whole number from 0 to the field's largest. Anything else (a
// fraction, a sign, more than the field holds) makes the file unreadable rather than becoming another value.
template <class T>
T number_from(const json& j) {
  if (!j.is_number_unsigned()) throw std::invalid_argument("number");
  const auto v = j.get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) throw std::out_of_range("number");
  return static_cast<T>(v);
}

std::u16string u16_from(const json& j) {
  std::u16string s;
  for (const auto& c : j) s.push_back(static_cast<char16_t>(number_from<std::uint16_t>(c)));
  return s;
}
std::vector<UINT8> bytes_from(const json& j) {
  auto b = hex_decode(j.get<std::string>());
  if (!b) throw std::invalid_argument("hex");
  return *b;
}
GUID guid_from(const json& j) {
  auto g = parse_guid(j.get<std::string>());
  if (!g) throw std::invalid_argument("guid");
  return *g;
}
std::optional<GUID> opt_guid_from(const json& j) {
  if (j.is_null()) return std::nullopt;
  return guid_from(j);
}

bool integer_type(UINT32 t) { return t >= FWP_UINT8 && t <= FWP_UINT64; }

Value value_from(const json& j) {
  Value v;
  v.type = static_cast<FWP_DATA_TYPE>(number_from<UINT32>(j.at("type")));
  v.num = number_from<UINT64>(j.at("num"));
  v.bytes = bytes_from(j.at("bytes"));
  v.mask = number_from<UINT32>(j.at("mask"));
  v.prefix = number_from<UINT8>(j.at("prefix"));
  v.range_type = static_cast<FWP_DATA_TYPE>(number_from<UINT32>(j.at("range_type")));
  v.lo = number_from<UINT64>(j.at("lo"));
  v.hi = number_from<UINT64>(j.at("hi"));
  // What the classifier and the copies handed out rely on.
  bool sound = false;
  switch (v.type) {
    case FWP_EMPTY: case FWP_UINT8: case FWP_UINT16: case FWP_UINT32: case FWP_UINT64: case FWP_BYTE_BLOB_TYPE:
      sound = true;
      break;
    case FWP_BYTE_ARRAY16_TYPE: sound = v.bytes.size() == 16; break;
    case FWP_V4_ADDR_MASK: sound = v.num <= 0xFFFFFFFFu; break;
    case FWP_V6_ADDR_MASK: sound = v.bytes.size() == 16 && v.prefix <= 128; break;
    case FWP_RANGE_TYPE: sound = integer_type(v.range_type) && v.lo <= v.hi; break;
  }
  if (!sound) throw std::invalid_argument("value");
  return v;
}

// The stored text, written directly: building a JSON tree first was most of a commit's cost. It is the compact
// form with keys in order, byte for byte what the tree's dump gave, so files written before read the same.
class StateWriter {
 public:
  std::string take() { return std::move(out_); }

  void state(const State& s) {
    out_ += "{\"filters\":";
    array(s.filters, [this](const Filter& f) { filter(f); });
    key("next_filter_id"), num(s.next_filter_id);
    key("providers"), array(s.providers, [this](const Provider& p) { provider(p); });
    key("sublayers"), array(s.sublayers, [this](const SubLayer& l) { sublayer(l); });
    out_ += ",\"version\":1}";
  }

 private:
  // The keys providers and sublayers share, which come first in both.
  template <class T>
  void common(const T& o) {
    out_ += '{';
    key("data", true), bytes(o.data);
    key("description"), u16(o.description);
    key("flags"), num(o.flags);
    key("key"), guid(o.key);
    key("name"), u16(o.name);
    key("owner"), num(o.owner);
  }
  void provider(const Provider& p) {
    common(p);
    key("service_name");
    if (p.service_name) u16(*p.service_name);
    else out_ += "null";
    out_ += '}';
  }
  void sublayer(const SubLayer& l) {
    common(l);
    key("provider"), opt_guid(l.provider);
    key("weight"), num(l.weight);
    out_ += '}';
  }
  void filter(const Filter& f) {
    out_ += '{';
    key("action", true), num(f.action);
    key("conditions"), array(f.conditions, [this](const Condition& c) {
      out_ += '{';
      key("field", true), guid(c.field);
      key("match"), num(c.match);
      key("value"), value(c.value);
      out_ += '}';
    });
    key("data"), bytes(f.data);
    key("description"), u16(f.description);
    key("effective_weight"), num(f.effective_weight);
    key("flags"), num(f.flags);
    key("id"), num(f.id);
    key("key"), guid(f.key);
    key("layer"), guid(f.layer);
    key("name"), u16(f.name);
    key("owner"), num(f.owner);
    key("provider"), opt_guid(f.provider);
    key("sublayer"), guid(f.sublayer);
    key("weight"), value(f.weight);
    out_ += '}';
  }
  void value(const Value& v) {
    out_ += '{';
    key("bytes", true), bytes(v.bytes);
    key("hi"), num(v.hi);
    key("lo"), num(v.lo);
    key("mask"), num(v.mask);
    key("num"), num(v.num);
    key("prefix"), num(v.prefix);
    key("range_type"), num(v.range_type);
    key("type"), num(v.type);
    out_ += '}';
  }

  // Keys, hex digits and GUIDs need no escaping; names are stored as arrays of code units.
  void key(std::string_view k, bool first = false) {
    if (!first) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  void num(UINT64 v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void bytes(const std::vector<UINT8>& b) {
    out_ += '"';
    out_ += hex_encode(b);
    out_ += '"';
  }
  void guid(const GUID& g) {
    out_ += '"';
    out_ += guid_text(g);
    out_ += '"';
  }
  void opt_guid(const std::optional<GUID>& g) {
    if (g) guid(*g);
    else out_ += "null";
  }
  void u16(const std::u16string& s) {
    array(s, [this](char16_t c) { num(c); });
  }
  template <class Items, class Write>
  void array(const Items& items, Write write) {
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      write(item);
    }
    out_ += ']';
  }

  std::string out_;
};

State from_json(const json& j) {
  if (number_from<UINT32>(j.at("version")) != 1) throw std::invalid_argument("version");
  State s;
  s.next_filter_id = number_from<UINT64>(j.at("next_filter_id"));
  for (const auto& p : j.at("providers")) {
    Provider o;
    o.key = guid_from(p.at("key"));
    o.name = u16_from(p.at("name"));
    o.description = u16_from(p.at("description"));
    o.flags = number_from<UINT32>(p.at("flags"));
    o.data = bytes_from(p.at("data"));
    if (!p.at("service_name").is_null()) o.service_name = u16_from(p.at("service_name"));
    o.owner = number_from<UINT64>(p.at("owner"));
    s.providers.push_back(std::move(o));
  }
  for (const auto& l : j.at("sublayers")) {
    SubLayer o;
    o.key = guid_from(l.at("key"));
    o.name = u16_from(l.at("name"));
    o.description = u16_from(l.at("description"));
    o.flags = number_from<UINT32>(l.at("flags"));
    o.provider = opt_guid_from(l.at("provider"));
    o.data = bytes_from(l.at("data"));
    o.weight = number_from<UINT16>(l.at("weight"));
    o.owner = number_from<UINT64>(l.at("owner"));
    s.sublayers.push_back(std::move(o));
  }
  for (const auto& f : j.at("filters")) {
    Filter o;
    o.id = number_from<UINT64>(f.at("id"));
    o.key = guid_from(f.at("key"));
    o.name = u16_from(f.at("name"));
    o.description = u16_from(f.at("description"));
    o.flags = number_from<UINT32>(f.at("flags"));
    o.provider = opt_guid_from(f.at("provider"));
    o.data = bytes_from(f.at("data"));
    o.layer = guid_from(f.at("layer"));
    o.sublayer = guid_from(f.at("sublayer"));
    o.weight = value_from(f.at("weight"));
    o.effective_weight = number_from<UINT64>(f.at("effective_weight"));
    for (const auto& c : f.at("conditions")) {
      Condition k;
      k.field = guid_from(c.at("field"));
      k.match = static_cast<FWP_MATCH_TYPE>(number_from<UINT32>(c.at("match")));
      k.value = value_from(c.at("value"));
      o.conditions.push_back(std::move(k));
    }
    o.action = number_from<UINT32>(f.at("action"));
    o.owner = number_from<UINT64>(f.at("owner"));
    if (o.id == 0 || o.id >= s.next_filter_id) throw std::invalid_argument("filter id");
    s.filters.push_back(std::move(o));
  }
  return s;
}

// Every transaction re-reads the committed state, and parsing it is most of a transaction's cost; the text
// this process last read or wrote is kept with its parsed form, so unchanged bytes are not parsed again.
struct ParsedCache {
  std::mutex mu;
  std::string text;
  std::optional<State> state;
};
ParsedCache& parsed_cache() {
  static ParsedCache c;
  return c;
}

void remember(std::string text, const State& s) {
  auto& c = parsed_cache();
  std::lock_guard lock(c.mu);
  c.text = std::move(text);
  c.state = s;
}

Result<State, DWORD> read_committed() {
  auto text = fs::read_file(state_path(), kMaxStateBytes);
  if (!text) {
    if (text.error().missing) return State{};
    return err(DWORD{ERROR_INVALID_DATA});
  }
  {
    auto& c = parsed_cache();
    std::lock_guard lock(c.mu);
    if (c.state && c.text == *text) return *c.state;
  }
  auto state = parse_state(*text);
  if (!state) return err(DWORD{ERROR_INVALID_DATA});
  remember(std::move(*text), *state);
  return std::move(*state);
}

}  // namespace

std::string state_text(const State& s) {
  StateWriter w;
  w.state(s);
  return w.take();
}

std::optional<State> parse_state(std::string_view text) {
  try {
    return from_json(json::parse(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Provider* State::provider(const GUID& k) {
  for (auto& p : providers)
    if (p.key == k) return &p;
  return nullptr;
}
SubLayer* State::sublayer(const GUID& k) {
  for (auto& l : sublayers)
    if (l.key == k) return &l;
  return nullptr;
}

std::string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<GUID> parse_guid(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : s)
    if (c != '-') hex.push_back(c);
  auto b = hex_decode(hex);
  if (!b || b->size() != 16) return std::nullopt;
  const auto& v = *b;
  GUID g{};
  g.Data1 = (UINT32{v[0]} << 24) | (UINT32{v[1]} << 16) | (UINT32{v[2]} << 8) | v[3];
  g.Data2 = static_cast<UINT16>((v[4] << 8) | v[5]);
  g.Data3 = static_cast<UINT16>((v[6] << 8) | v[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = v[8 + i];
  return g;
}

bool is_zero(const GUID& g) { return g == GUID{}; }

UINT64 random_u64() {
  UINT64 v = 0;
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

GUID random_guid() {
  GUID g{};
  UINT64 a = random_u64(), b = random_u64();
  g.Data1 = static_cast<UINT32>(a);
  g.Data2 = static_cast<UINT16>(a >> 32);
  g.Data3 = static_cast<UINT16>(((a >> 48) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(b >> (8 * i));
  g.Data4[0] = (g.Data4[0] & 0x3F) | 0x80;
  return g;
}

Result<State, DWORD> read_live() {
  auto s = read_committed();
  if (s) purge_ended(*s);
  return s;
}

DWORD check_access() {
  auto d = engine_dir();
  return ::access(d.c_str(), R_OK | W_OK | X_OK) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

Result<EngineLock, DWORD> EngineLock::acquire(UINT32 wait_ms) {
  if (wait_ms == 0) wait_ms = kDefaultTxnWaitMs;
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(DWORD{errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::microseconds(200);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return err(DWORD{ERROR_INVALID_HANDLE});
    }
    if (wait_ms != INFINITE && std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return err(DWORD{FWP_E_TIMEOUT});
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
  return EngineLock(fd);
}

std::optional<EngineLock> EngineLock::try_acquire() {
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return EngineLock(fd);
}

EngineLock& EngineLock::operator=(EngineLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

EngineLock::~EngineLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<State, DWORD> EngineLock::load(bool* purged) const {
  auto s = read_committed();
  if (s) {
    bool any = purge_ended(*s);
    if (purged) *purged = any;
    remove_stale_markers();
  }
  return s;
}

DWORD EngineLock::save(const State& s) const {
  auto text = state_text(s);
  if (!fs::write_atomic(state_path(), text, 0600)) return ERROR_WRITE_FAULT;
  remember(std::move(text), s);
  return ERROR_SUCCESS;
}

Result<SessionMarker, DWORD> SessionMarker::create(UINT64 id) {
  auto dir = sessions_dir();
  auto final_path = dir / marker_name(id);
  auto tmp = dir / marker_name(id, true);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(DWORD{errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE});
  // Locked before it becomes visible under its name, so no probe ever sees it unlocked while the session lives.
  if (::flock(fd, LOCK_EX) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return err(DWORD{ERROR_INVALID_HANDLE});
  }
  return SessionMarker(fd, id);
}

SessionMarker::~SessionMarker() {
  if (fd_ < 0) return;
  ::unlink((sessions_dir() / marker_name(id_)).c_str());
  ::close(fd_);
}

}  // namespace teskal::platform::wfp_store
