#include "platform/session/session_model.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/base/platform.hpp"

namespace teskal::platform {
namespace {

constexpr std::size_t kMaxModelBytes = 1 << 20;

std::filesystem::path model_path() { return facility_dir("session") / "sessions.json"; }

std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

Result<std::uint64_t, json::Error> read_u(json::Value v, std::uint64_t max, std::string_view w) {
  return json::read_uint(v, max, w);
}

Result<SessionModel, json::Error> parse_model(const json::Document& doc) {
  static constexpr json::FieldSpec kTop[] = {{"console_session", false}, {"logons", false}, {"processes", false}};
  static constexpr json::FieldSpec kLogon[] = {{"session", true}, {"uids", true}};
  static constexpr json::FieldSpec kPlace[] = {{"pid", true}, {"start_time", true}, {"session", true}};
  auto top = json::Record::open(doc.root(), "struct SessionModel", kTop, json::Unknown::Refuse);
  if (!top) return err(top.error());
  SessionModel m;
  if (auto v = top->get(0); v && !v->is_null()) {
    auto s = read_u(*v, 0xFFFFFFFF, "u32");
    if (!s) return err(s.error());
    m.console_session = static_cast<DWORD>(*s);
  }
  if (auto v = top->get(1)) {
    if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
    for (std::size_t i = 0; i < v->size(); ++i) {
      auto r = json::Record::open(v->at(i), "struct Logon", kLogon, json::Unknown::Refuse);
      if (!r) return err(r.error());
      SessionModel::Logon l;
      auto s = read_u(*r->get(0), 0xFFFFFFFF, "u32");
      if (!s) return err(s.error());
      l.session = static_cast<DWORD>(*s);
      auto uids = *r->get(1);
      if (!uids.is_array()) return err(json::invalid_type(uids, "a sequence"));
      for (std::size_t k = 0; k < uids.size(); ++k) {
        auto n = read_u(uids.at(k), 0xFFFFFFFE, "u32");
        if (!n) return err(n.error());
        l.uids.push_back(static_cast<uid_t>(*n));
      }
      m.logons.push_back(std::move(l));
    }
  }
  if (auto v = top->get(2)) {
    if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
    for (std::size_t i = 0; i < v->size(); ++i) {
      auto r = json::Record::open(v->at(i), "struct Placement", kPlace, json::Unknown::Refuse);
      if (!r) return err(r.error());
      auto pid = read_u(*r->get(0), 0xFFFFFFFF, "u32");
      if (!pid) return err(pid.error());
      auto st = read_u(*r->get(1), UINT64_MAX, "u64");
      if (!st) return err(st.error());
      auto s = read_u(*r->get(2), 0xFFFFFFFF, "u32");
      if (!s) return err(s.error());
      m.processes.push_back(SessionModel::Placement{static_cast<std::uint32_t>(*pid), *st, static_cast<DWORD>(*s)});
    }
  }
  return m;
}

bool pidfd_exited(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable (or an error) once the process has ended
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

}  // namespace

namespace session_model {

Result<void, Error> write(const SessionModel& model) {
  if (::geteuid() != 0) return err(Error("the console-session model can only be written by root"));
  json::Writer w;
  w.begin_object().key("console_session");
  if (model.console_session) {
    w.value(std::uint64_t{*model.console_session});
  } else {
    w.null();
  }
  w.key("logons").begin_array();
  for (const auto& l : model.logons) {
    w.begin_object().key("session").value(std::uint64_t{l.session}).key("uids").begin_array();
    for (auto u : l.uids) w.value(std::uint64_t{u});
    w.end_array().end_object();
  }
  w.end_array().key("processes").begin_array();
  for (const auto& p : model.processes) {
    w.begin_object()
        .key("pid")
        .value(std::uint64_t{p.pid})
        .key("start_time")
        .value(p.start_time)
        .key("session")
        .value(std::uint64_t{p.session})
        .end_object();
  }
  w.end_array().end_object();
  auto dir = facility_dir("session");
  auto lock = fs::FileLock::acquire(dir / "sessions.lock");
  if (!lock) return err(lock.error());
  return fs::write_atomic(dir / "sessions.json", w.str(), 0600);
}

Result<SessionModel, Error> read() {
  auto path = model_path();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SessionModel{};
    return err(Error("cannot read the console-session model: " + std::string(std::strerror(errno))));
  }
  // Anyone who could write the model could place themselves in the console session.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return err(Error("the console-session model is not root's alone"));
  }
  auto text = fs::read_file(path, kMaxModelBytes);
  if (!text) {
    if (text.error().missing) return SessionModel{};
    return err(text.error().error);
  }
  auto doc = json::parse(*text);
  if (!doc) return err(Error("the console-session model is malformed: " + doc.error().to_string()));
  auto m = parse_model(*doc);
  if (!m) return err(Error("the console-session model is malformed: " + m.error().to_string()));
  return std::move(*m);
}

Result<DWORD, DWORD> session_of_user(const SessionModel& model, uid_t uid) {
  for (const auto& l : model.logons) {
    for (auto u : l.uids) {
      if (u == uid) return l.session;
    }
  }
  if (uid == 0) return DWORD{0};
  return err(ERROR_NO_SUCH_LOGON_SESSION);
}

}  // namespace session_model

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields after it are plain.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  // Field 22 (starttime) is the 20th after the name.
  int field = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    auto j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) {
      if (++field == 20) {
        std::uint64_t v = 0;
        if (!parse_number(rest.substr(i, j - i), v)) return std::nullopt;
        return v;
      }
    }
    i = j;
  }
  return std::nullopt;
}

std::optional<uid_t> process_real_uid(std::uint32_t pid) {
  auto text = read_small("/proc/" + std::to_string(pid) + "/status");
  auto pos = text.find("\nUid:");
  if (pos == std::string::npos) return std::nullopt;
  std::istringstream line(text.substr(pos + 5, text.find('\n', pos + 1) - pos - 5));
  std::uint64_t real = 0;
  if (!(line >> real)) return std::nullopt;
  return static_cast<uid_t>(real);
}

DWORD WTSGetActiveConsoleSessionId() {
  if (faults::take("WTSGetActiveConsoleSessionId")) return kNoConsoleSession;
  auto m = session_model::read();
  if (!m || !m->console_session) return kNoConsoleSession;
  return *m->console_session;
}

Result<DWORD, DWORD> ProcessIdToSessionId(DWORD pid) {
  if (auto f = faults::take("ProcessIdToSessionId")) return err(*f);
  auto start = process_start_time(pid);
  auto uid = process_real_uid(pid);
  if (!start || !uid) return err(ERROR_INVALID_PARAMETER);
  auto m = session_model::read();
  if (!m) return err(ERROR_ACCESS_DENIED);
  for (const auto& p : m->processes) {
    if (p.pid == pid && p.start_time == *start) return p.session;
  }
  return session_model::session_of_user(*m, *uid);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    pid_ = o.pid_;
    start_time_ = o.start_time_;
  }
  return *this;
}

void ProcessHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProcessHandle::same_process() const {
  if (fd_ < 0 || pidfd_exited(fd_)) return false;
  return process_start_time(pid_) == start_time_;
}

Result<ProcessHandle, DWORD> OpenProcess(DWORD desired_access, bool /*inherit_handle*/, DWORD pid) {
  if (auto f = faults::take("OpenProcess")) return err(*f);
  if (desired_access != PROCESS_QUERY_LIMITED_INFORMATION) return err(ERROR_ACCESS_DENIED);
  if (pid == 0) return err(ERROR_INVALID_PARAMETER);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return err(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
  auto start = process_start_time(pid);
  // The pidfd's process still running means the id was not reused while the start time was read.
  if (!start || pidfd_exited(fd)) {
    ::close(fd);
    return err(ERROR_INVALID_PARAMETER);
  }
  return ProcessHandle(fd, pid, *start);
}

Result<std::string, DWORD> QueryFullProcessImageNameW(const ProcessHandle& process, DWORD flags, DWORD size) {
  if (auto f = faults::take("QueryFullProcessImageNameW")) return err(*f);
  if (!process) return err(ERROR_INVALID_HANDLE);
  if (flags != 0) return err(ERROR_INVALID_PARAMETER);
  auto link = "/proc/" + std::to_string(process.pid()) + "/exe";
  std::array<char, 4097> buf{};
  auto n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return err(ERROR_ACCESS_DENIED);
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // The path must still name the running image: a file renamed over it, or an image deleted since, would
  // make the caller judge another file than the one running.
  struct stat running{}, named{};
  if (::stat(link.c_str(), &running) != 0 || ::stat(path.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
      running.st_ino != named.st_ino) {
    return err(ERROR_ACCESS_DENIED);
  }
  if (!process.same_process()) return err(ERROR_ACCESS_DENIED);
  if (utf16_units(path) + 1 > size) return err(ERROR_INSUFFICIENT_BUFFER);
  return path;
}

}  // namespace teskal::platform
